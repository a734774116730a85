#pragma once
// Replacing a set of files together: each file is written whole under a temporary name beside
// its destination and flushed to disk, and only when every file of the set is staged are they
// renamed over their destinations, in the order given. A crash or a failure part-way then
// leaves the earlier file in place, never a half-written one. A file's content is either held
// whole or written by the caller piece by piece into the staged file, so that a file as large as
// a model never has to exist in memory. Blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "common/blocking_file.hpp"

namespace vornek::train {

//! One file of a set: its destination and its whole content.
struct StagedWrite {
  std::string target;
  std::span<const std::uint8_t> bytes;
};

//! Writes a staged file's content into `file`, in as many pieces as it likes; answers the first
//! failure, which abandons the set.
using StagedContent = std::function<common::FileResult<void>(common::BlockingFile& file)>;

//! One file of a set whose content `write` gives.
struct StagedStream {
  std::string target;
  StagedContent write;
};

//! The file of the set that could not be staged or renamed, by its place in the set.
struct StagedWriteError {
  std::size_t index = 0;
  common::FileError error;
};

//! Creates `directory` and its missing parents (an existing one is fine); fails with the system's
//! text of the error, "Permission denied (os error 13)".
std::expected<void, std::string> create_directories(const std::string& directory);

//! Stages every file of `files` (the temporary name is hidden and fixed, "." + name +
//! ".partial", so that a file left by a crash is overwritten by the next save rather than piling
//! up), renames them over their targets in order and flushes `directory`'s entries. A failure
//! removes the staged files not yet renamed. A file system that cannot flush a directory leaves
//! the renames as they are: they are already visible.
std::expected<void, StagedWriteError> replace_files_together(std::span<const StagedStream> files,
                                                             const std::string& directory);

//! The same over files whose content is held whole.
std::expected<void, StagedWriteError> replace_files_together(std::span<const StagedWrite> files,
                                                             const std::string& directory);

}  // namespace vornek::train
