#include "prompts/prompt_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "codec/error.hpp"
#include "common/utf8.hpp"
#include "llm/content/chat_message.hpp"
#include "prompts/prompt_file.hpp"

namespace vornek::prompts {

namespace {

PromptError prompt_os_error(int error) {
  return PromptError::io(
      fmt::format("{} (os error {})", std::system_category().message(error), error));
}

struct PromptFdCloser {
  int fd;
  ~PromptFdCloser() { ::close(fd); }
};

struct PromptDirCloseFn {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The extension of a path's last component: the text after its last ".", unless that dot
// starts the component (".yaml" has none, and neither has ".."). "a." has an empty one.
std::optional<std::string_view> prompt_path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// The whole file as UTF-8 text. With `regular_only` an entry that is not a regular file once
// links are followed fails before anything is read; it is opened without waiting, so that a
// FIFO with no writer cannot block the load.
std::expected<std::string, PromptError> prompt_read_file(const std::string& path,
                                                         bool regular_only) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(PromptError::io("file name contained an unexpected NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(prompt_os_error(errno));
  const PromptFdCloser closer{fd};
  if (regular_only) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(prompt_os_error(errno));
    if (S_ISDIR(status.st_mode)) return std::unexpected(prompt_os_error(EISDIR));
    if (!S_ISREG(status.st_mode))
      return std::unexpected(PromptError::io(fmt::format("{} is not a regular file", path)));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(prompt_os_error(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!common::utf8_valid(text))
    return std::unexpected(PromptError::io("stream did not contain valid UTF-8"));
  return text;
}

bool prompt_file_extension(std::optional<std::string_view> extension) {
  return extension == "yaml" || extension == "yml" || extension == "json";
}

// One prompt file: read first, then parsed by the reader its extension chooses.
std::expected<PromptFile, PromptError> prompt_load_file(const std::string& path,
                                                        bool regular_only) {
  auto text = prompt_read_file(path, regular_only);
  if (!text) return std::unexpected(text.error());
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
  file.refresh_variables();
  return file;
}

}  // namespace

void PromptRegistry::register_template(PromptTemplate prompt) {
  auto& versions = prompts_[prompt.name];
  std::erase_if(versions, [&](const PromptTemplate& t) { return t.version == prompt.version; });
  versions.push_back(std::move(prompt));
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const PromptTemplate& a, const PromptTemplate& b) { return a.version < b.version; });
}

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

std::expected<PromptRegistry, PromptError> PromptRegistry::from_file(const std::string& path) {
  auto file = prompt_load_file(path, false);
  if (!file) return std::unexpected(file.error());
  PromptRegistry registry;
  for (PromptTemplate& prompt : file->prompts) registry.register_template(std::move(prompt));
  return registry;
}

std::expected<PromptRegistry, PromptError> PromptRegistry::from_dir(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(PromptError::io("file name contained an unexpected NUL byte"));
  std::unique_ptr<DIR, PromptDirCloseFn> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(prompt_os_error(errno));
  PromptRegistry registry;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(prompt_os_error(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!common::utf8_valid(name) || !prompt_file_extension(prompt_path_extension(name))) continue;
    std::string entry_path = path;
    if (!entry_path.ends_with('/')) entry_path += '/';
    entry_path += name;
    auto file = prompt_load_file(entry_path, true);
    if (!file) return std::unexpected(file.error());
    // The file's templates go through a registry of their own first, as a file alone loads.
    PromptRegistry own;
    for (PromptTemplate& prompt : file->prompts) own.register_template(std::move(prompt));
    for (auto& [prompt_name, versions] : own.prompts_)
      for (PromptTemplate& prompt : versions) registry.register_template(std::move(prompt));
  }
  return registry;
}

}  // namespace vornek::prompts
