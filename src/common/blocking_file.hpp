#pragma once
// BlockingFile: an open file descriptor and the plain POSIX operations the local-file store
// needs, each reporting the system's error text ("No such file or directory") instead of
// throwing. Every call blocks: run
// them on the blocking pool (runtime/blocking.hpp), never on a worker thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornek::llm {

class BlockingFile {
 public:
  BlockingFile() = default;
  BlockingFile(BlockingFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BlockingFile& operator=(BlockingFile&& other) noexcept;
  BlockingFile(const BlockingFile&) = delete;
  BlockingFile& operator=(const BlockingFile&) = delete;
  ~BlockingFile() { close(); }

  //! Opens an existing file for reading.
  static std::expected<BlockingFile, std::string> open_read(const std::string& path);
  //! Opens for writing, created when missing (bits 0666 before the process's file-creation
  //! mask) and truncated when present. `created` tells whether this call made the file.
  static std::expected<BlockingFile, std::string> create_write(const std::string& path,
                                                               bool& created);

  //! Reads at most `room.size()` bytes; 0 at the end of the file. Retries on EINTR.
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> room);
  //! Writes all of `bytes`; a write that accepts nothing fails with "failed to write whole
  //! buffer".
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  //! Closes the file and reports a write failure that the file system delayed until then
  //! (network file systems do). Writes are unbuffered, so there is nothing else to flush.
  std::expected<void, std::string> flush_and_close();
  //! Closes now; closing twice does nothing.
  void close() noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  explicit BlockingFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A path holding a NUL byte cannot be given to the system: each function refuses it with
// "file name contained an unexpected NUL byte" rather than act on the path cut short.

//! The whole file.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);
//! The file's size, following links.
std::expected<std::uint64_t, std::string> file_size_of(const std::string& path);
//! Removes the file; a failure is reported, not thrown.
std::expected<void, std::string> remove_file(const std::string& path);

}  // namespace vornek::llm
