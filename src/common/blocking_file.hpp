#pragma once
// BlockingFile: an open file descriptor and the plain POSIX operations the file-backed stores
// need, each reporting the failure as a value (FileError) instead of throwing. Every call
// blocks: run them on the blocking pool (runtime/blocking.hpp), never on a worker thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::common {

//! A failed file operation: the system's errno and its text ("No such file or directory"), or
//! code 0 for a failure of our own ("failed to write whole buffer").
struct FileError {
  int code = 0;
  std::string text;

  //! "{text} (os error {code})" for a system failure, the text alone otherwise.
  std::string numbered() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

class BlockingFile {
 public:
  BlockingFile() = default;
  BlockingFile(BlockingFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BlockingFile& operator=(BlockingFile&& other) noexcept;
  BlockingFile(const BlockingFile&) = delete;
  BlockingFile& operator=(const BlockingFile&) = delete;
  ~BlockingFile() { close(); }

  //! ::open with O_CLOEXEC added, retried on EINTR; `mode` applies when O_CREAT makes the file.
  static FileResult<BlockingFile> open(const std::string& path, int flags, mode_t mode = 0);
  //! Opens an existing file for reading.
  static FileResult<BlockingFile> open_read(const std::string& path);
  //! Opens an existing regular file for reading. A FIFO or device is refused before anything
  //! waits on it ("{path} is not a regular file"), a directory with EISDIR.
  static FileResult<BlockingFile> open_regular_read(const std::string& path);
  //! Opens for writing, created when missing (bits 0666 before the process's file-creation
  //! mask) and truncated when present. `created` tells whether this call made the file.
  static FileResult<BlockingFile> create_write(const std::string& path, bool& created);

  //! Reads at most `room.size()` bytes; 0 at the end of the file. Retries on EINTR.
  FileResult<std::size_t> read_some(std::span<std::uint8_t> room);
  //! Appends the rest of the file to `out`.
  FileResult<void> read_to_end(std::string& out);
  //! Writes all of `bytes`; a write that accepts nothing fails with "failed to write whole
  //! buffer".
  FileResult<void> write_all(std::span<const std::uint8_t> bytes);
  FileResult<void> write_all(std::string_view text);
  //! Flushes the file's content to stable storage (fsync).
  FileResult<void> sync();
  //! Closes the file and reports a write failure that the file system delayed until then
  //! (network file systems do). Writes are unbuffered, so there is nothing else to flush.
  FileResult<void> flush_and_close();
  //! Closes now; closing twice does nothing.
  void close() noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }
  //! The descriptor, for the calls this class does not wrap (fstat, fchmod, pread).
  int fd() const noexcept { return fd_; }

 private:
  explicit BlockingFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

//! The failure of the system call that just failed, from errno.
FileError last_file_error();

// A path holding a NUL byte cannot be given to the system: each function refuses it with
// "file name contained an unexpected NUL byte" rather than act on the path cut short.

//! Whether `path` holds a NUL byte, which no system call can be given.
bool path_has_nul(std::string_view path) noexcept;
//! The refusal of such a path.
FileError nul_in_path_error();
//! The whole file.
FileResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path);
//! The file's size, following links.
FileResult<std::uint64_t> file_size_of(const std::string& path);
//! Removes the file; a failure is reported, not thrown.
FileResult<void> remove_file(const std::string& path);

}  // namespace vornek::common
