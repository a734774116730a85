#pragma once
// The file work of the JSON-lines back-end, in plain POSIX calls. Every function blocks: run it
// on the blocking pool (runtime/blocking.hpp). Failures are the system's text and number,
// "No such file or directory (os error 2)", for MemoryError::Io.

#include <expected>
#include <string>
#include <string_view>

namespace vornek::memory {

//! Whether a file stands at `path` (following links). The failures that mean "no file here",
//! not found, no permission to search a directory on the way, a NUL byte or a name too long,
//! answer false; any other failure (a loop of links, an I/O error) is reported, since starting
//! empty over a file that is there but unreadable would let the next rewrite erase it.
std::expected<bool, std::string> jsonl_file_exists(const std::string& path);

//! The whole file, which must be a regular file: a FIFO or device is refused ("{path} is not a
//! regular file") rather than waited on.
std::expected<std::string, std::string> read_jsonl_text(const std::string& path);

//! Appends `line` (one row and its line feed), creating the file with bits 0666 less the
//! process's file-creation mask when missing. A file whose last byte is not a line feed (a row
//! cut short by a crash, or a last line written by hand) gets one first, so that the new row
//! never glues onto it.
std::expected<void, std::string> append_jsonl_line(const std::string& path, std::string_view line);

//! Replaces the file's content with `content` so that a crash at any moment leaves either the
//! old file or the new one whole: the content goes to a temporary file beside the file the path
//! resolves to (through links), which carries the old file's permission bits before the first
//! byte is written (never wider at any moment), is flushed to stable storage and is renamed
//! over it; then the directory is flushed. A failure before the rename removes the temporary
//! file and leaves the old file as it was.
std::expected<void, std::string> replace_jsonl_file(const std::string& path,
                                                    std::string_view content);

}  // namespace vornek::memory
