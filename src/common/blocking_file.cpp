/*
 * Wraps POSIX file calls so that failures come back as FileError values. The named openers and
 * read_whole_file() go through BlockingFile::open(), which refuses NUL bytes and retries
 * interrupted calls. A BlockingFile owns its descriptor, with -1 for none, and gives it up on a
 * move or close. A writer that must know its data arrived calls write_all(), then sync() if
 * needed, then flush_and_close(), since the destructor discards close errors.
 */
#include "common/blocking_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/os_error.hpp"

namespace vornek::common {

namespace {

// Takes the code as an argument so that callers can also report one that no system call set, such
// as EISDIR.
FileError blocking_error(int code) {
  return FileError{.code = code, .text = std::system_category().message(code)};
}

std::unexpected<FileError> blocking_failure(int code) {
  return std::unexpected(blocking_error(code));
}

// Call it directly after the failing call, before anything else can overwrite errno.
std::unexpected<FileError> blocking_failure_from_errno() {
  return blocking_failure(errno);
}

}  // namespace

std::string FileError::numbered() const {
  return code == 0 ? text : os_error_text(code);
}

FileError last_file_error() {
  return blocking_error(errno);
}

// c_str() ends at the first NUL for the system, so "a.txt\0.bak" would otherwise act on "a.txt".
bool path_has_nul(std::string_view path) noexcept {
  return path.find('\0') != std::string_view::npos;
}

FileError nul_in_path_error() {
  return FileError{.code = 0, .text = "file name contained an unexpected NUL byte"};
}

BlockingFile& BlockingFile::operator=(BlockingFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    // Two owners of one number would close it twice, and the second close could hit an unrelated
    // file that has since reused it.
    other.fd_ = -1;
  }
  return *this;
}

FileResult<BlockingFile> BlockingFile::open(const std::string& path, int flags, mode_t mode) {
  if (path_has_nul(path)) return std::unexpected(nul_in_path_error());
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return blocking_failure_from_errno();
  return BlockingFile(fd);
}

FileResult<BlockingFile> BlockingFile::open_read(const std::string& path) {
  return open(path, O_RDONLY);
}

FileResult<BlockingFile> BlockingFile::open_regular_read(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come, holding a
  // blocking-pool thread; a regular file ignores the flag.
  auto file = open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return file;
  struct stat status {};
  // Checks the open descriptor rather than the path, so the file tested is the one that will be
  // read. On a refusal, the local file object closes it.
  if (::fstat(file->fd(), &status) != 0) return blocking_failure_from_errno();
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(status.st_mode)) return blocking_failure(EISDIR);
  if (!S_ISREG(status.st_mode))
    return std::unexpected(FileError{.code = 0, .text = path + " is not a regular file"});
  return file;
}

FileResult<BlockingFile> BlockingFile::create_write(const std::string& path, bool& created) {
  created = false;
  // First try to make the file ourselves, so that we know whether a failure later leaves a file
  // of ours behind; a file already there is opened and truncated instead.
  auto made = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (made) {
    created = true;
    return made;
  }
  // Only EEXIST leads to the second try; other errors, such as a missing parent directory, are
  // final.
  if (made.error().code != EEXIST) return made;
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

// An empty room also yields 0, so a caller that takes 0 as the end must offer at least one byte.
FileResult<std::size_t> BlockingFile::read_some(std::span<std::uint8_t> room) {
  for (;;) {
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return blocking_failure_from_errno();
  }
}

// After a failure, out still holds what was read before it.
FileResult<void> BlockingFile::read_to_end(std::string& out) {
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = read_some(chunk);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

FileResult<void> BlockingFile::write_all(std::span<const std::uint8_t> bytes) {
  // A write may accept only part: if 4 of 10 bytes go out, the next round offers the other 6. A
  // failure can therefore leave a partly written file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return blocking_failure_from_errno();
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0)
      return std::unexpected(FileError{.code = 0, .text = "failed to write whole buffer"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<void> BlockingFile::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

FileResult<void> BlockingFile::sync() {
  if (::fsync(fd_) != 0) return blocking_failure_from_errno();
  return {};
}

FileResult<void> BlockingFile::flush_and_close() {
  const int fd = fd_;
  // Cleared before closing so that the destructor cannot close the same number again. With no open
  // file this succeeds.
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying would be wrong.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return blocking_failure_from_errno();
  return {};
}

void BlockingFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  auto file = BlockingFile::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> out;
  // The size is only a first guess at the room needed: the file may change while it is read.
  if (auto size = file_size_of(path); size && *size > 0) out.reserve(*size);
  std::size_t used = 0;
  for (;;) {
    // Keeps at least 4096 bytes free, so a read of 0 can only mean the end. Growing by half of
    // what is used limits the copying for large files: 40960 bytes used with no room left grows to
    // 61440.
    if (out.size() - used < 4096) out.resize(used + std::max<std::size_t>(4096, used / 2));
    auto n = file->read_some(std::span(out).subspan(used));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the zero-filled room that no read reached.
  out.resize(used);
  return out;
}

FileResult<std::uint64_t> file_size_of(const std::string& path) {
  if (path_has_nul(path)) return std::unexpected(nul_in_path_error());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return blocking_failure_from_errno();
  return static_cast<std::uint64_t>(info.st_size);
}

FileResult<void> remove_file(const std::string& path) {
  if (path_has_nul(path)) return std::unexpected(nul_in_path_error());
  // A file that is already missing counts as a failure, with ENOENT.
  if (::unlink(path.c_str()) != 0) return blocking_failure_from_errno();
  return {};
}

}  // namespace vornek::common
