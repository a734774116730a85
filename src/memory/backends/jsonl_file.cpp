#include "memory/backends/jsonl_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

#include "common/blocking_file.hpp"

namespace vornek::memory {

namespace {

using common::BlockingFile;
using common::FileError;

std::unexpected<std::string> jsonl_failure(const FileError& error) {
  return std::unexpected(error.numbered());
}

std::unexpected<std::string> jsonl_failure_from_errno() {
  return jsonl_failure(common::last_file_error());
}

// Whether the file's last byte is a line feed; an empty file counts as ending in one.
std::expected<bool, std::string> jsonl_ends_with_line_feed(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return jsonl_failure_from_errno();
  if (info.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, info.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return jsonl_failure_from_errno();
  return n == 1 && last == '\n';
}

// The file the path names once links are followed, so that a rewrite replaces the file and
// keeps the link; the path itself when nothing stands there yet.
std::string jsonl_resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

std::string jsonl_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new file beside `target`, made with O_EXCL under a random name so that two processes
// rewriting one file never share a temporary.
std::expected<BlockingFile, std::string> jsonl_create_temporary(const std::string& target,
                                                                mode_t mode,
                                                                std::string& temporary) {
  const std::size_t slash = target.rfind('/');
  const std::string head = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Cut so that the temporary's name stays within the 255 bytes a name may have.
  const std::string name =
      (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);
  std::random_device device;
  for (int attempt = 0;; ++attempt) {
    temporary = fmt::format("{}.{}.{:08x}{:08x}.tmp", head, name, device(), device());
    auto file = BlockingFile::open(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (file) return std::move(*file);
    if (attempt == 8 || file.error().code != EEXIST) return jsonl_failure(file.error());
  }
}

// The temporary of a file that exists is created owner-only and takes the old file's owner,
// where the process may give it (before the mode, which a change of owner can clear bits of),
// and permission bits before any content goes in: created wider, a private store's rows would
// be readable by others for a moment, and a descriptor opened then keeps that access. Without
// an old file there is nothing to keep private: the temporary is made with 0666 less the
// creation mask, as the file itself would be.
std::expected<BlockingFile, std::string> jsonl_create_temporary_like(const std::string& target,
                                                                     std::string& temporary) {
  struct stat old_info;
  if (::stat(target.c_str(), &old_info) != 0)
    return jsonl_create_temporary(target, 0666, temporary);
  auto file = jsonl_create_temporary(target, 0600, temporary);
  if (!file) return file;
  (void)::fchown(file->fd(), old_info.st_uid, old_info.st_gid);
  if (::fchmod(file->fd(), old_info.st_mode & 07777) != 0) {
    auto failed = jsonl_failure_from_errno();
    (void)::unlink(temporary.c_str());
    return failed;
  }
  return file;
}

std::expected<void, std::string> jsonl_fill_temporary(BlockingFile& file,
                                                      std::string_view content) {
  if (auto wrote = file.write_all(content); !wrote) return jsonl_failure(wrote.error());
  if (auto synced = file.sync(); !synced) return jsonl_failure(synced.error());
  return {};
}

// Flushes the directory entry of a rename. The rename is already in place and visible; a file
// system that cannot flush a directory (some refuse with EINVAL) leaves it as it is, so a
// failure here is not reported as a failed rewrite: the caller would then believe that the old
// content still stands.
void jsonl_sync_directory(const std::string& directory) {
  auto opened = BlockingFile::open(directory, O_RDONLY | O_DIRECTORY);
  if (opened) (void)opened->sync();
}

}  // namespace

std::expected<bool, std::string> jsonl_file_exists(const std::string& path) {
  if (common::path_has_nul(path)) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  switch (errno) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
      return false;
    default:
      return jsonl_failure_from_errno();
  }
}

std::expected<std::string, std::string> read_jsonl_text(const std::string& path) {
  auto file = BlockingFile::open_regular_read(path);
  if (!file) return jsonl_failure(file.error());
  std::string text;
  if (auto read = file->read_to_end(text); !read) return jsonl_failure(read.error());
  return text;
}

std::expected<void, std::string> append_jsonl_line(const std::string& path, std::string_view line) {
  auto file = BlockingFile::open(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!file) return jsonl_failure(file.error());
  auto ends_well = jsonl_ends_with_line_feed(file->fd());
  if (!ends_well) return std::unexpected(std::move(ends_well.error()));
  std::string written;
  if (!*ends_well) {
    written.reserve(line.size() + 1);
    written += '\n';
    written += line;
    line = written;
  }
  if (auto wrote = file->write_all(line); !wrote) return jsonl_failure(wrote.error());
  if (auto closed = file->flush_and_close(); !closed) return jsonl_failure(closed.error());
  return {};
}

std::expected<void, std::string> replace_jsonl_file(const std::string& path,
                                                    std::string_view content) {
  if (common::path_has_nul(path)) return jsonl_failure(common::nul_in_path_error());
  const std::string target = jsonl_resolved(path);
  std::string temporary;
  auto file = jsonl_create_temporary_like(target, temporary);
  if (!file) return std::unexpected(std::move(file.error()));
  std::expected<void, std::string> done = jsonl_fill_temporary(*file, content);
  if (done) {
    if (auto closed = file->flush_and_close(); !closed) done = jsonl_failure(closed.error());
  }
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) done = jsonl_failure_from_errno();
  if (!done) {
    (void)::unlink(temporary.c_str());
    return done;
  }
  jsonl_sync_directory(jsonl_directory_of(target));
  return {};
}

}  // namespace vornek::memory
