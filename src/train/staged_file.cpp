/*
 * Replaces several files in two passes: the first writes and syncs every temporary, the second
 * renames them in order. A failure in the first pass leaves all targets untouched, while a failing
 * rename leaves the targets before it already replaced. Contents held whole are wrapped in writers
 * and take the same path.
 */
#include "train/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"

namespace vornek::train {

namespace {

// "/m/a.json" gives "/m/.a.json.partial"; staying in the target's directory keeps the rename
// within one file system.
std::string temporary_of(const std::string& target) {
  const std::filesystem::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + ".partial")).string();
}

// Writes the content `write` gives to `temporary` (created or truncated) and fsyncs it; a failure
// removes it.
common::FileResult<void> stage(const std::string& temporary, const StagedContent& write) {
  bool created = false;
  auto file = common::BlockingFile::create_write(temporary, created);
  if (!file) return std::unexpected(std::move(file.error()));
  common::FileResult<void> done = write(*file);
  // The data must be on disk before the caller renames the file, or a crash could leave the new
  // name over missing content.
  if (done) done = file->sync();
  if (done) done = file->flush_and_close();
  if (!done) (void)::unlink(temporary.c_str());
  return done;
}

void discard(std::span<const std::string> temporaries) noexcept {
  for (const std::string& temporary : temporaries) (void)::unlink(temporary.c_str());
}

// A rename changes the directory's entries, so the directory itself has to be synced for it to
// survive a power loss.
void sync_directory(const std::string& directory) noexcept {
  auto opened = common::BlockingFile::open(directory, O_RDONLY | O_DIRECTORY);
  if (opened) (void)opened->sync();
}

}  // namespace

std::expected<void, std::string> create_directories(const std::string& directory) {
  std::error_code made;
  std::filesystem::create_directories(directory, made);
  if (made) return std::unexpected(common::os_error_text(made.value()));
  return {};
}

std::expected<void, StagedWriteError> replace_files_together(std::span<const StagedStream> files,
                                                             const std::string& directory) {
  std::vector<std::string> temporaries;
  temporaries.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    temporaries.push_back(temporary_of(files[i].target));
    if (auto staged = stage(temporaries.back(), files[i].write); !staged) {
      // Only the files before `i` are left to remove, since `stage` has already unlinked the one
      // that failed.
      discard(std::span(temporaries).first(i));
      return std::unexpected(StagedWriteError{i, std::move(staged.error())});
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temporaries[i].c_str(), files[i].target.c_str()) != 0) {
      // The error is taken before `discard`, whose unlink calls could overwrite errno.
      StagedWriteError failed{i, common::last_file_error()};
      discard(std::span(temporaries).subspan(i));
      return std::unexpected(std::move(failed));
    }
  }
  sync_directory(directory);
  return {};
}

std::expected<void, StagedWriteError> replace_files_together(std::span<const StagedWrite> files,
                                                             const std::string& directory) {
  std::vector<StagedStream> streams;
  streams.reserve(files.size());
  for (const StagedWrite& f : files) {
    // The lambda holds the span, not a copy of the bytes, so the caller's buffers must last until
    // this call returns.
    streams.push_back({f.target, [bytes = f.bytes](common::BlockingFile& file) {
                         return file.write_all(bytes);
                       }});
  }
  return replace_files_together(std::span<const StagedStream>(streams), directory);
}

}  // namespace vornek::train
