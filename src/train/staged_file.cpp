#include "train/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vornek::train {

common::FileResult<StagedFile> stage_file(const std::string& target,
                                          std::span<const std::uint8_t> bytes) {
  const std::filesystem::path path(target);
  StagedFile staged{(path.parent_path() / ("." + path.filename().string() + ".partial")).string(),
                    target};
  bool created = false;
  auto file = common::BlockingFile::create_write(staged.temporary, created);
  if (!file) return std::unexpected(std::move(file.error()));
  common::FileResult<void> done = file->write_all(bytes);
  if (done) done = file->sync();
  if (done) done = file->flush_and_close();
  if (!done) {
    discard_staged(staged);
    return std::unexpected(std::move(done.error()));
  }
  return staged;
}

common::FileResult<void> commit_staged(const StagedFile& staged) {
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0) {
    return std::unexpected(common::last_file_error());
  }
  return {};
}

void discard_staged(const StagedFile& staged) noexcept {
  (void)::unlink(staged.temporary.c_str());
}

void sync_directory(const std::string& directory) noexcept {
  auto opened = common::BlockingFile::open(directory, O_RDONLY | O_DIRECTORY);
  if (opened) (void)opened->sync();
}

}  // namespace vornek::train
