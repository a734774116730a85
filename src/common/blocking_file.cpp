#include "llm/stores/blocking_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vornek::llm {

namespace {

std::string errno_text(int code) {
  return std::system_category().message(code);
}

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

BlockingFile& BlockingFile::operator=(BlockingFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<BlockingFile, std::string> BlockingFile::open_read(const std::string& path) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return BlockingFile(fd);
}

std::expected<BlockingFile, std::string> BlockingFile::create_write(const std::string& path,
                                                                    bool& created) {
  created = false;
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  // First try to make the file ourselves, so that we know whether a failure later leaves a file
  // of ours behind; a file already there is opened and truncated instead.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    created = true;
    return BlockingFile(fd);
  }
  if (errno != EEXIST) return std::unexpected(errno_text(errno));
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return BlockingFile(fd);
}

std::expected<std::size_t, std::string> BlockingFile::read_some(std::span<std::uint8_t> room) {
  for (;;) {
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

std::expected<void, std::string> BlockingFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> BlockingFile::flush_and_close() {
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying would be wrong.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

void BlockingFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  auto file = BlockingFile::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> out;
  // The size is only a first guess at the room needed: the file may change while it is read.
  if (auto size = file_size_of(path); size && *size > 0) out.reserve(*size);
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < 4096) out.resize(used + std::max<std::size_t>(4096, used / 2));
    auto n = file->read_some(std::span(out).subspan(used));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

std::expected<std::uint64_t, std::string> file_size_of(const std::string& path) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> remove_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace vornek::llm
