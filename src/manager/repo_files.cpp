/*
 * Sorts a repository listing into weight files by extension and estimates a model's size from the
 * listed sizes. classify_repo_files makes the summary in one pass, and sum_listed_file_sizes later
 * picks from it the files a backend would load and looks their sizes up by name. Sizes may be
 * missing, so both totals can cover only part of the files.
 */
#include "manager/repo_files.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "manager/byte_count.hpp"

namespace vornek::manager {

namespace {

// The extension of the path's last component. Empty and "." components are no components, as
// in a path "a/b/" or "a/./b"; ".." and a name whose only "." is its first character (".env")
// have none.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::string_view component;
  // Works backwards from the end: "a/b.gguf/./" drops the empty piece, then ".", and stops at
  // "b.gguf". Clearing `component` on each skip leaves it empty when no real component is found.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!component.empty() && component != ".") break;
    component = {};
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  if (component.empty() || component == "..") return std::nullopt;
  // The last dot counts, so "m.q4.gguf" gives "gguf"; a trailing dot gives an empty extension,
  // which matches neither weight type.
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

}  // namespace

RepoFiles classify_repo_files(std::span<const model_cache::HubSibling> listing) {
  RepoFiles files;
  for (const model_cache::HubSibling& sibling : listing) {
    const std::string& name = sibling.rfilename;
    if (common::equals_ascii_nocase(name, "config.json")) files.has_config_json = true;
    if (common::equals_ascii_nocase(name, "adapter_config.json"))
      files.has_adapter_config_json = true;
    const std::optional<std::string_view> extension = extension_of(name);
    if (!extension) continue;
    if (common::equals_ascii_nocase(*extension, "gguf")) {
      files.gguf_files.push_back(name);
    } else if (common::equals_ascii_nocase(*extension, "safetensors")) {
      files.safetensors_files.push_back(name);
    } else {
      continue;
    }
    files.weight_files.push_back(WeightFile{name, sibling.size});
    // A listed size of 0 still counts as known. One known size is enough to set the flag, so
    // total_weight_bytes may leave out files without one.
    if (sibling.size) {
      files.total_weight_bytes = add_bytes(files.total_weight_bytes, *sibling.size);
      files.sizes_known = true;
    }
  }
  return files;
}

std::optional<std::uint64_t> sum_listed_file_sizes(BackendKind kind, const RepoFiles& files,
                                                   std::optional<std::string_view> gguf_file) {
  std::vector<std::string_view> chosen;
  // `gguf_file` matters only for Llamacpp, which never falls back to safetensors; the other kinds
  // take a single GGUF file only when there are no safetensors.
  if (kind == BackendKind::Llamacpp && gguf_file) {
    chosen.push_back(*gguf_file);
  } else if (kind != BackendKind::Llamacpp && !files.safetensors_files.empty()) {
    chosen.assign(files.safetensors_files.begin(), files.safetensors_files.end());
  } else if (!files.gguf_files.empty()) {
    chosen.push_back(files.gguf_files.front());
  } else {
    return std::nullopt;
  }
  if (files.weight_files.empty()) return std::nullopt;

  // Stays empty until a size is found, which tells "nothing known" from a sum of 0. Unlisted or
  // unsized files are skipped: 3 MiB, unknown and 1.5 MiB add up to 4.5 MiB, returned as 5 MiB.
  std::optional<std::uint64_t> total;
  for (const std::string_view name : chosen) {
    const auto listed = std::ranges::find(files.weight_files, name, &WeightFile::name);
    if (listed == files.weight_files.end() || !listed->size) continue;
    total = add_bytes(total.value_or(0), *listed->size);
  }
  if (!total) return std::nullopt;
  return round_up_to_mib(*total);
}

}  // namespace vornek::manager
