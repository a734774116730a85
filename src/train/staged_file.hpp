#pragma once
// StagedFile: a file written whole under a temporary name beside its destination, flushed to
// disk, and renamed over the destination only when every file of a set is staged. A crash or a
// failure part-way then leaves the earlier file in place, never a half-written one. Blocking.

#include <cstdint>
#include <span>
#include <string>

#include "common/blocking_file.hpp"

namespace vornek::train {

struct StagedFile {
  //! Hidden and fixed ("." + name + ".partial"): a file left by a crash is overwritten by the
  //! next save rather than piling up.
  std::string temporary;
  std::string target;
};

//! Writes `bytes` to the temporary file of `target` (created or truncated) and fsyncs it.
common::FileResult<StagedFile> stage_file(const std::string& target,
                                          std::span<const std::uint8_t> bytes);
//! Renames the staged file over its target.
common::FileResult<void> commit_staged(const StagedFile& staged);
//! Removes a staged file that will not be committed.
void discard_staged(const StagedFile& staged) noexcept;
//! Flushes the directory's entries (the renames) to disk. A file system that cannot flush a
//! directory leaves the renames as they are: they are already visible.
void sync_directory(const std::string& directory) noexcept;

}  // namespace vornek::train
