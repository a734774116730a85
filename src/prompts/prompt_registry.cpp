/*
 * Keeps prompt templates grouped by name, each group sorted by version, and moves them to and from
 * YAML or JSON files. Both loaders parse a file into a list of templates and feed it through
 * register_template, which alone sets up the ordering. Lookup and rendering rely on that ordering,
 * because they take the last element of a group as the current version. Saving flattens all groups
 * into one list, so older versions are written too. Failures come back as PromptError values, and
 * a loader that fails returns no partly filled registry.
 */
#include "prompts/prompt_registry.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "codec/error.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "llm/content/chat_message.hpp"
#include "prompts/prompt_file.hpp"
#include "prompts/prompt_file_io.hpp"

namespace vornek::prompts {

namespace {

PromptError prompt_os_error(int error) {
  return PromptError::io(common::os_error_text(error));
}

// Lets unique_ptr close the directory on every return path; unique_ptr skips the deleter for a
// null pointer, so a failed opendir never reaches closedir.
struct PromptDirCloseFn {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// An empty optional compares unequal to each string, so a name without an extension is rejected
// without a separate check.
bool prompt_file_extension(std::optional<std::string_view> extension) {
  return extension == "yaml" || extension == "yml" || extension == "json";
}

// One prompt file: read first, then parsed by the reader its extension chooses.
std::expected<PromptFile, PromptError> prompt_load_file(const std::string& path,
                                                        bool regular_only) {
  // Reading comes before the extension check, so an unreadable path with an unsupported extension
  // reports the I/O error, not the validation error.
  auto text = read_prompt_text(path, regular_only);
  if (!text) return std::unexpected(PromptError::io(std::move(text.error())));
  const auto extension = prompt_path_extension(path);
  PromptFile file;
  if (extension == "yaml" || extension == "yml") {
    auto read = PromptFile::from_yaml(*text);
    if (!read) return std::unexpected(PromptError::yaml(read.error().message()));
    file = std::move(*read);
  } else if (extension == "json") {
    auto read = PromptFile::from_json(*text);
    if (!read) return std::unexpected(PromptError::json(read.error().message()));
    file = std::move(*read);
  } else {
    return std::unexpected(PromptError::validation("unsupported file extension: " + path));
  }
  // Must follow the branches, since the move assignment there replaces the whole object; one call
  // here serves both formats.
  file.refresh_variables();
  return file;
}

}  // namespace

// Replaces a template with the same name and version, otherwise adds one. Registering versions 2,
// 1 and then 2 again leaves 1 and the newer 2.
void PromptRegistry::register_template(PromptTemplate prompt) {
  auto& versions = prompts_[prompt.name];
  // Has to run before the move below, because the comparison still reads prompt.version.
  std::erase_if(versions, [&](const PromptTemplate& t) { return t.version == prompt.version; });
  versions.push_back(std::move(prompt));
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const PromptTemplate& a, const PromptTemplate& b) { return a.version < b.version; });
}

// Returns the highest version, or null for an unknown name. The pointer refers into the registry's
// own storage, so don't hold it across a later register_template for that name, which erases,
// appends and sorts there.
const PromptTemplate* PromptRegistry::get(std::string_view name) const {
  const auto found = prompts_.find(name);
  if (found == prompts_.end() || found->second.empty()) return nullptr;
  return &found->second.back();
}

std::vector<std::string> PromptRegistry::list() const {
  std::vector<std::string> names;
  names.reserve(prompts_.size());
  for (const auto& [name, versions] : prompts_) names.push_back(name);
  return names;
}

std::expected<llm::ChatMessage, PromptError> PromptRegistry::render(
    std::string_view name, const PromptValues& values) const {
  const PromptTemplate* prompt = get(name);
  if (prompt == nullptr) return std::unexpected(PromptError::not_found(name));
  return prompt->render(values);
}

// Copies every version, ascending within each name, and leaves the registry unchanged.
std::vector<PromptTemplate> PromptRegistry::templates() const {
  std::vector<PromptTemplate> all;
  for (const auto& [name, versions] : prompts_)
    all.insert(all.end(), versions.begin(), versions.end());
  return all;
}

// The extension is checked and the text fully built before the write, so an unsupported extension
// or a YAML serialization error leaves the target untouched.
std::expected<void, PromptError> PromptRegistry::to_file(const std::string& path) const {
  const auto extension = prompt_path_extension(path);
  const bool yaml = extension == "yaml" || extension == "yml";
  if (!yaml && extension != "json")
    return std::unexpected(PromptError::validation("unsupported file extension: " + path));
  const PromptFile file{templates()};
  std::string text;
  if (yaml) {
    auto written = file.to_yaml();
    if (!written) return std::unexpected(PromptError::yaml(written.error().message()));
    text = std::move(*written);
  } else {
    text = file.to_json_pretty();
  }
  auto stored = write_prompt_text(path, text);
  if (!stored) return std::unexpected(PromptError::io(std::move(stored.error())));
  return {};
}

std::expected<PromptRegistry, PromptError> PromptRegistry::from_file(const std::string& path) {
  auto file = prompt_load_file(path, false);
  if (!file) return std::unexpected(file.error());
  PromptRegistry registry;
  // If the file repeats a name and version, the later entry wins.
  for (PromptTemplate& prompt : file->prompts) registry.register_template(std::move(prompt));
  return registry;
}

// Loads the matching files directly in the directory; the first one that fails to load ends the
// whole call with its error.
std::expected<PromptRegistry, PromptError> PromptRegistry::from_dir(const std::string& path) {
  // c_str() would end at an embedded NUL, and opendir would then open a different, shorter path.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(PromptError::io("file name contained an unexpected NUL byte"));
  std::unique_ptr<DIR, PromptDirCloseFn> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(prompt_os_error(errno));
  PromptRegistry registry;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(prompt_os_error(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    // Other names are skipped silently and cause no error.
    if (!common::utf8_valid(name) || !prompt_file_extension(prompt_path_extension(name))) continue;
    std::string entry_path = path;
    // Both "prompts" and "prompts/" give "prompts/a.yaml".
    if (!entry_path.ends_with('/')) entry_path += '/';
    entry_path += name;
    auto file = prompt_load_file(entry_path, true);
    if (!file) return std::unexpected(file.error());
    // The file's templates go through a registry of their own first, as a file alone loads.
    PromptRegistry own;
    for (PromptTemplate& prompt : file->prompts) own.register_template(std::move(prompt));
    // Across files, a repeated name and version is replaced by the file read later, and readdir
    // promises no sorted order.
    for (auto& [prompt_name, versions] : own.prompts_)
      for (PromptTemplate& prompt : versions) registry.register_template(std::move(prompt));
  }
  return registry;
}

}  // namespace vornek::prompts
