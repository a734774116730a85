/*
 * Picks the weight files out of a repository listing by name alone, without opening them. Each
 * name goes to the first branch that fits, and one that fits none is dropped. Sorting at the end
 * makes the result independent of the listing's order.
 */
#include "model_cache/repo_weight_files.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"

namespace vornek::model_cache {

namespace {

bool name_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool name_all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extension of the last path component; a component whose only dot is its first byte has
// none.
bool has_gguf_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return common::ascii_lowered(last.substr(dot + 1)) == "gguf";
}

}  // namespace

bool is_shard_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "model-";
  constexpr std::string_view kSuffix = ".safetensors";
  // 18 is the prefix's 6 bytes plus the suffix's 12, so the length subtraction below cannot wrap.
  if (name.size() < 18 || name.substr(0, kPrefix.size()) != kPrefix ||
      !name_ends_with(name, kSuffix)) {
    return false;
  }
  const std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t of = middle.find("-of-");
  if (of == std::string_view::npos) return false;
  // For "model-00001-of-00003.safetensors" the middle is "00001-of-00003", split at 5 into "00001"
  // and "00003". Empty groups fail, and the two numbers are not compared.
  return name_all_digits(middle.substr(0, of)) && name_all_digits(middle.substr(of + 4));
}

WeightFiles classify_weight_files(const std::vector<std::string>& names) {
  WeightFiles files;
  for (const std::string& name : names) {
    if (has_gguf_extension(name)) {
      files.gguf.push_back(name);
    } else if (name == "model.safetensors") {
      files.safetensors.push_back(name);
    } else if (name == "adapter_model.safetensors" ||
               name_ends_with(name, "/adapter_model.safetensors")) {
      continue;
    } else if (is_shard_file_name(name)) {
      files.safetensors.push_back(name);
    }
  }
  // Byte order matches shard order only for zero-padded numbers: "model-00002-" precedes
  // "model-00010-", but "model-10-" precedes "model-2-".
  std::sort(files.gguf.begin(), files.gguf.end());
  std::sort(files.safetensors.begin(), files.safetensors.end());
  return files;
}

}  // namespace vornek::model_cache
