/*
 * Gives a file a second path by hard link, or streams its bytes through a 1 MiB buffer into a
 * hidden sibling that takes the target's name last. The copying steps are chained on one result: a
 * step runs only when the one before it succeeded, so the first error is the one returned.
 */
#include "model_cache/cache_placement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <vector>

namespace vornek::model_cache {

namespace {

// ".{name}.{pid}-{n}.part" beside `target`: hidden, and unique among this process's copies and
// other processes'.
std::string temporary_beside(const std::string& target) {
  // The counter is shared by all threads of the process. With pid 42, the first call for
  // "/m/a.bin" gives "/m/.a.bin.42-0.part".
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path path(target);
  const std::filesystem::path name =
      fmt::format(".{}.{}-{}.part", path.filename().string(), ::getpid(), counter.fetch_add(1));
  return (path.parent_path() / name).string();
}

common::FileResult<void> copy_content(common::BlockingFile& from, common::BlockingFile& to) {
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    auto n = from.read_some(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    auto written = to.write_all(std::span(buffer).first(*n));
    if (!written) return written;
  }
}

}  // namespace

common::FileResult<void> copy_into_place(const std::string& source, const std::string& target) {
  if (common::path_has_nul(target)) return std::unexpected(common::nul_in_path_error());
  auto from = common::BlockingFile::open_regular_read(source);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string temporary = temporary_beside(target);
  // O_EXCL refuses a name that already exists, so a failure here returns without removing a file
  // this call did not create.
  auto to = common::BlockingFile::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!to) return std::unexpected(std::move(to.error()));
  auto copied = copy_content(*from, *to);
  if (copied) copied = to->sync();
  if (copied) copied = to->flush_and_close();
  // Source and target of the rename share a directory, so the name is replaced in one step.
  if (copied && ::rename(temporary.c_str(), target.c_str()) != 0) {
    copied = std::unexpected(common::last_file_error());
  }
  if (!copied) {
    to->close();
    (void)common::remove_file(temporary);
  }
  return copied;
}

common::FileResult<void> link_or_copy_into_place(const std::string& source,
                                                 const std::string& target) {
  // link() fails when `target` exists; the copy then replaces it by rename.
  if (!common::path_has_nul(source) && !common::path_has_nul(target) &&
      ::link(source.c_str(), target.c_str()) == 0) {
    return {};
  }
  return copy_into_place(source, target);
}

}  // namespace vornek::model_cache
