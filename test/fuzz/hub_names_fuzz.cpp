// Feeds arbitrary bytes to the checks of the names that become path components of the model
// cache and the Hub's staging cache (repository id, file name, entity tag, commit) and to the
// reader of the Hub's model-information answer. None may crash, and whatever a check accepts
// must stay inside the directory it is joined to: joined below a root and normalised, the path
// still starts with that root and holds no ".." or "." component. Each file of a listing that
// reads is put through the same file-name check a back-end applies before fetching it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model_cache/hub_model_info.hpp"
#include "model_cache/hub_names.hpp"

namespace fuzz_hub_names {

namespace fs = std::filesystem;
namespace model_cache = vornek::model_cache;

[[noreturn]] void broken() {
  __builtin_trap();
}

// `name` joined below /root/x: it must name something strictly below /root/x, by components
// that are all plain names.
void check_contained(std::string_view name, std::size_t max_components) {
  const fs::path root("/root/x");
  const fs::path joined = root / fs::path(std::string(name));
  std::size_t below = 0;
  auto part = joined.begin();
  for (const fs::path& head : root) {
    if (part == joined.end() || *part != head) broken();
    ++part;
  }
  for (; part != joined.end(); ++part) {
    const std::string component = part->string();
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos || component.find('\\') != std::string::npos ||
        component.find('\0') != std::string::npos) {
      broken();
    }
    ++below;
  }
  if (below == 0 || below > max_components) broken();
  if (joined.lexically_normal() != joined) broken();
}

void check_name(std::string_view text) {
  if (model_cache::check_repo_id(text)) check_contained(text, 2);
  if (model_cache::check_repo_file_name(text)) check_contained(text, text.size());
  if (model_cache::check_hub_tag("etag", text)) {
    check_contained(text, 1);
    if (text.size() > 128) broken();
  }
}

void check_listing(std::string_view text) {
  auto info = model_cache::HubModelInfo::from_slice(text);
  if (!info) {
    (void)info.error().message();
    return;
  }
  for (const auto& file : info->siblings) {
    if (model_cache::check_repo_file_name(file.rfilename)) {
      check_contained(file.rfilename, file.rfilename.size());
    }
  }
  if (info->sha && model_cache::check_hub_tag("sha", *info->sha)) check_contained(*info->sha, 1);
}

}  // namespace fuzz_hub_names

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_hub_names::check_name(text);
  fuzz_hub_names::check_listing(text);
  return 0;
}
