/*
 * Reads and writes whole prompt files, with the path's extension choosing between YAML and JSON.
 * Reading goes from bytes to checked UTF-8 text, then through the chosen parser, and ends by
 * deriving the variable lists. Writing runs the other way and has the full text ready before it
 * opens the file. The helpers report plain strings, which read_file and write_file wrap in a
 * PromptFileError of the fitting kind.
 */
#include "prompts/prompt_file_io.hpp"

#include <fmt/format.h>
#include <cstdint>

#include "codec/error.hpp"
#include "common/ascii_case.hpp"
#include "common/blocking_file.hpp"
#include "common/utf8.hpp"
#include "prompts/prompt_file.hpp"
#include "prompts/yaml_error.hpp"

namespace vornek::prompts {

// Returns a view into `path`, which must outlive it. Trailing slashes are dropped first, so
// "p/a.tar.YML/" gives the name "a.tar.YML", whose last dot is at 5, and the result "YML", case
// kept.
std::optional<std::string_view> prompt_path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The last dot of ".." is at index 1, so the test for a leading dot misses it and it needs its
  // own.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<std::string, std::string> read_prompt_text(const std::string& path,
                                                         bool regular_only) {
  auto file = regular_only ? common::BlockingFile::open_regular_read(path)
                           : common::BlockingFile::open_read(path);
  if (!file) return std::unexpected(file.error().numbered());
  std::string text;
  if (auto read = file->read_to_end(text); !read) return std::unexpected(read.error().numbered());
  // Checked here because from_yaml requires well-formed UTF-8; read_file reports this failure as
  // Io too, not as Format.
  if (!common::utf8_valid(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::expected<void, std::string> write_prompt_text(const std::string& path, std::string_view text) {
  bool created = false;
  auto file = common::BlockingFile::create_write(path, created);
  if (!file) return std::unexpected(file.error().numbered());
  if (auto wrote = file->write_all(text); !wrote) return std::unexpected(wrote.error().numbered());
  // Closed explicitly so that an error which shows up only while flushing or closing still reaches
  // the caller.
  if (auto closed = file->flush_and_close(); !closed)
    return std::unexpected(closed.error().numbered());
  return {};
}

}  // namespace vornek::prompts

namespace vornek::prompts {

namespace {

enum class PromptFileFormat : std::uint8_t { Yaml, Json };

// The format of a prompt file chosen by its extension, compared without ASCII case.
std::expected<PromptFileFormat, PromptFileError> prompt_file_format(std::string_view path) {
  // No extension and an empty one both become "", so "notes" and "notes." fail alike, with '' in
  // the message; "a.TXT" is reported as 'txt'.
  const std::string extension =
      common::ascii_lowered(prompt_path_extension(path).value_or(std::string_view()));
  if (extension == "yaml" || extension == "yml") return PromptFileFormat::Yaml;
  if (extension == "json") return PromptFileFormat::Json;
  return std::unexpected(
      PromptFileError{PromptFileError::Kind::UnsupportedExtension,
                      fmt::format("unsupported prompt file extension: '{}'", extension)});
}

}  // namespace

std::expected<PromptFile, PromptFileError> PromptFile::read_file(const std::string& path) {
  auto text = read_prompt_text(path, false);
  if (!text)
    return std::unexpected(PromptFileError{PromptFileError::Kind::Io, std::move(text.error())});
  auto format = prompt_file_format(path);
  if (!format) return std::unexpected(std::move(format.error()));
  PromptFile file;
  if (*format == PromptFileFormat::Yaml) {
    auto read = from_yaml(*text);
    if (!read)
      return std::unexpected(
          PromptFileError{PromptFileError::Kind::Format, read.error().message()});
    file = std::move(*read);
  } else {
    auto read = from_json(*text);
    if (!read)
      return std::unexpected(
          PromptFileError{PromptFileError::Kind::Format, read.error().message()});
    file = std::move(*read);
  }
  // Neither parser fills the variable lists, so without this call each template would come back
  // with an empty one.
  file.refresh_variables();
  return file;
}

std::expected<void, PromptFileError> PromptFile::write_file(const std::string& path) const {
  // The format check and the conversion come before the file is opened, so an unsupported
  // extension or an emitter failure leaves an existing file as it was.
  auto format = prompt_file_format(path);
  if (!format) return std::unexpected(std::move(format.error()));
  std::string text;
  if (*format == PromptFileFormat::Yaml) {
    auto written = to_yaml();
    if (!written)
      return std::unexpected(
          PromptFileError{PromptFileError::Kind::Format, written.error().message()});
    text = std::move(*written);
  } else {
    text = to_json_pretty();
  }
  auto stored = write_prompt_text(path, text);
  if (!stored)
    return std::unexpected(PromptFileError{PromptFileError::Kind::Io, std::move(stored.error())});
  return {};
}

}  // namespace vornek::prompts
