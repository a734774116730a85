#pragma once
// The file work shared by prompt files and the registry: a path's extension, reading a whole
// file as UTF-8 text and writing one. Failures are the system's own text, e.g. "No such file or
// directory (os error 2)"; callers put them into the error of their own kind.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::prompts {

//! The extension of a path's last component: the text after its last ".", unless that dot
//! starts the component (".yaml" has none, and neither has ".."). "a." has an empty one.
std::optional<std::string_view> prompt_path_extension(std::string_view path);

//! The whole file as UTF-8 text. With `regular_only` an entry that is not a regular file once
//! links are followed fails before anything is read ("{path} is not a regular file"); it is
//! opened without waiting, so that a FIFO with no writer cannot block the caller.
std::expected<std::string, std::string> read_prompt_text(const std::string& path,
                                                         bool regular_only);

//! Creates the file or replaces its contents with `text` (mode 0666 before the umask); missing
//! parent directories are not made.
std::expected<void, std::string> write_prompt_text(const std::string& path, std::string_view text);

}  // namespace vornek::prompts
