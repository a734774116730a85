#include "audio/vc/voice_directory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/utf8.hpp"

namespace vornek::audio::vc {
namespace {

namespace fs = std::filesystem;

// An environment value counts only when it is set, well-formed UTF-8 and not empty.
std::optional<std::string> usable_environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !common::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// A single component that names an entry inside the directory it is joined onto. NUL is refused
// too: the system would read the path only up to it, so "a\0/../x" would name "a".
bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Links followed, as stat does; any failure to look counts as "not there".
bool is_existing_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_existing_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

common::FileError file_error_of(const std::error_code& code) {
  return common::FileError{code.value(), code.message()};
}

}  // namespace

fs::path voice_dir() {
  if (auto configured = usable_environment_value("VORNEK_RVC_VOICE_DIR")) return *configured;
  if (auto home = usable_environment_value("HOME")) {
    return fs::path(*home) / ".cache" / "vornek" / "rvc" / "voices";
  }
  return "vornek-rvc-voices";
}

std::expected<VoiceFiles, std::string> find_voice_files(const fs::path& root, std::string_view id) {
  const fs::path directory = root / fs::path(std::string(id));
  if (!is_plain_component(id) || !is_existing_directory(directory)) {
    return std::unexpected(fmt::format("{}: directory {} does not exist (see $VORNEK_RVC_VOICE_DIR)",
                                       id, directory.native()));
  }
  VoiceFiles files{directory, directory / "model.pth", directory / "index.bin",
                   directory / "meta.toml"};
  for (const fs::path* required : {&files.model, &files.index}) {
    if (!is_existing_regular_file(*required)) {
      return std::unexpected(fmt::format("{}: missing {} at {}", id,
                                         required->filename().native(), required->native()));
    }
  }
  return files;
}

common::FileResult<std::expected<VoiceMeta, std::string>> read_voice_meta(
    const fs::path& meta_file) {
  if (!is_existing_regular_file(meta_file)) return VoiceMeta{};
  auto file = common::BlockingFile::open_regular_read(meta_file.native());
  if (!file) return std::unexpected(std::move(file.error()));
  std::string text;
  if (auto read = file->read_to_end(text); !read) return std::unexpected(std::move(read.error()));
  if (!common::utf8_valid(text)) {
    return std::unexpected(common::FileError{0, "stream did not contain valid UTF-8"});
  }
  return parse_voice_meta(text);
}

common::FileResult<std::vector<TargetVoice>> scan_voice_directory(const fs::path& root) {
  std::vector<TargetVoice> voices;
  if (!is_existing_directory(root)) return voices;
  std::error_code failure;
  fs::directory_iterator entry(root, failure);
  if (failure) return std::unexpected(file_error_of(failure));
  for (; entry != fs::directory_iterator(); entry.increment(failure)) {
    if (failure) return std::unexpected(file_error_of(failure));
    const fs::path& path = entry->path();
    std::string name = path.filename().native();
    if (!is_existing_directory(path) || !common::utf8_valid(name)) continue;
    auto meta = read_voice_meta(path / "meta.toml");
    if (!meta) return std::unexpected(std::move(meta.error()));
    // A voice whose metadata does not parse is still listed: only loading it reports the fault.
    const VoiceMeta effective = meta->value_or(VoiceMeta{});
    voices.push_back(TargetVoice{std::move(name), std::nullopt, effective.sample_rate_hz});
  }
  if (failure) return std::unexpected(file_error_of(failure));
  return voices;
}

}  // namespace vornek::audio::vc
