#include "model_cache/hub_names.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vornek::model_cache {

namespace {

// One component of a path we build: it must name an entry below its parent, never the parent
// itself, its parent's parent or the root.
bool is_plain_component(std::string_view component) noexcept {
  if (component.empty() || component == "." || component == "..") return false;
  return component.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

// The number of components of `path` split at "/", when each is plain; 0 otherwise.
std::size_t plain_component_count(std::string_view path) noexcept {
  std::size_t count = 0;
  for (;;) {
    const std::size_t slash = path.find('/');
    if (!is_plain_component(path.substr(0, slash))) return 0;
    ++count;
    if (slash == std::string_view::npos) return count;
    path.remove_prefix(slash + 1);
  }
}

bool is_tag_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::expected<void, std::string> check_repo_id(std::string_view repo_id) {
  const std::size_t components = plain_component_count(repo_id);
  if (components == 1 || components == 2) return {};
  return std::unexpected(fmt::format("invalid repo id '{}'", repo_id));
}

std::expected<void, std::string> check_repo_file_name(std::string_view file_name) {
  if (plain_component_count(file_name) > 0) return {};
  return std::unexpected(fmt::format("invalid file name '{}'", file_name));
}

std::expected<void, std::string> check_revision(std::string_view revision) {
  if (plain_component_count(revision) > 0) return {};
  return std::unexpected(fmt::format("invalid revision '{}'", revision));
}

std::expected<void, std::string> check_hub_tag(std::string_view header_name,
                                               std::string_view value) {
  const bool valid = !value.empty() && value.size() <= 128 && value != "." && value != ".." &&
                     std::all_of(value.begin(), value.end(), is_tag_byte);
  if (valid) return {};
  return std::unexpected(fmt::format("Header {} is invalid", header_name));
}

}  // namespace vornek::model_cache
