#include "memory/backends/jsonl_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"

namespace vornek::memory {

namespace {

std::string jsonl_os_error(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

std::unexpected<std::string> jsonl_failure(int code) {
  return std::unexpected(jsonl_os_error(code));
}

constexpr std::string_view kJsonlNulInPath = "file name contained an unexpected NUL byte";

bool jsonl_has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// Closes on destruction; close() reports a failure that the file system delayed until then.
class JsonlFd {
 public:
  explicit JsonlFd(int fd) : fd_(fd) {}
  JsonlFd(JsonlFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  JsonlFd(const JsonlFd&) = delete;
  JsonlFd& operator=(const JsonlFd&) = delete;
  ~JsonlFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  std::expected<void, std::string> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return jsonl_failure(errno);
    return {};
  }

 private:
  int fd_;
};

std::expected<JsonlFd, std::string> jsonl_open(const std::string& path, int flags,
                                               mode_t mode = 0) {
  if (jsonl_has_nul(path)) return std::unexpected(std::string(kJsonlNulInPath));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return jsonl_failure(errno);
  return std::expected<JsonlFd, std::string>(std::in_place, fd);
}

std::expected<void, std::string> jsonl_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return jsonl_failure(errno);
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> jsonl_sync(int fd) {
  if (::fsync(fd) != 0) return jsonl_failure(errno);
  return {};
}

// Whether the file's last byte is a line feed; an empty file counts as ending in one.
std::expected<bool, std::string> jsonl_ends_with_line_feed(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return jsonl_failure(errno);
  if (info.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, info.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return jsonl_failure(errno);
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
std::expected<JsonlFd, std::string> jsonl_create_temporary(const std::string& target,
                                                           std::string& temporary) {
  const std::size_t slash = target.rfind('/');
  const std::string head = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Cut so that the temporary's name stays within the 255 bytes a name may have.
  const std::string name =
      (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);
  std::random_device device;
  for (int attempt = 0;; ++attempt) {
    temporary = fmt::format("{}.{}.{:08x}{:08x}.tmp", head, name, device(), device());
    auto file = jsonl_open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file || attempt == 8 || file.error() != jsonl_os_error(EEXIST)) return file;
  }
}

std::expected<void, std::string> jsonl_fill_temporary(int fd, std::string_view content,
                                                      const std::string& target) {
  if (auto wrote = jsonl_write_all(fd, content); !wrote) return wrote;
  // The old file's owner where the process may give it (before the mode, which a change of
  // owner can clear bits of) and its permission bits; a new file keeps 0666 less the creation
  // mask.
  struct stat old_info;
  if (::stat(target.c_str(), &old_info) == 0) {
    (void)::fchown(fd, old_info.st_uid, old_info.st_gid);
    if (::fchmod(fd, old_info.st_mode & 07777) != 0) return jsonl_failure(errno);
  }
  return jsonl_sync(fd);
}

// Flushes the directory entry of a rename. The rename is already in place and visible; a file
// system that cannot flush a directory (some refuse with EINVAL) leaves it as it is, so a
// failure here is not reported as a failed rewrite: the caller would then believe that the old
// content still stands.
void jsonl_sync_directory(const std::string& directory) {
  auto opened = jsonl_open(directory, O_RDONLY | O_DIRECTORY);
  if (opened) (void)::fsync(opened->get());
}

}  // namespace

std::expected<bool, std::string> jsonl_file_exists(const std::string& path) {
  if (jsonl_has_nul(path)) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  switch (errno) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
      return false;
    default:
      return jsonl_failure(errno);
  }
}

std::expected<std::string, std::string> read_jsonl_text(const std::string& path) {
  auto file = jsonl_open(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return jsonl_failure(errno);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!common::utf8_valid(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> append_jsonl_line(const std::string& path, std::string_view line) {
  auto file = jsonl_open(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!file) return std::unexpected(std::move(file.error()));
  auto ends_well = jsonl_ends_with_line_feed(file->get());
  if (!ends_well) return std::unexpected(std::move(ends_well.error()));
  std::string written;
  if (!*ends_well) {
    written.reserve(line.size() + 1);
    written += '\n';
    written += line;
    line = written;
  }
  if (auto wrote = jsonl_write_all(file->get(), line); !wrote) return wrote;
  return file->close();
}

std::expected<void, std::string> replace_jsonl_file(const std::string& path,
                                                    std::string_view content) {
  if (jsonl_has_nul(path)) return std::unexpected(std::string(kJsonlNulInPath));
  const std::string target = jsonl_resolved(path);
  std::string temporary;
  auto file = jsonl_create_temporary(target, temporary);
  if (!file) return std::unexpected(std::move(file.error()));
  std::expected<void, std::string> done = jsonl_fill_temporary(file->get(), content, target);
  if (done) done = file->close();
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) done = jsonl_failure(errno);
  if (!done) {
    (void)::unlink(temporary.c_str());
    return done;
  }
  jsonl_sync_directory(jsonl_directory_of(target));
  return {};
}

}  // namespace vornek::memory
