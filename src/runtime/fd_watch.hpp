#pragma once
// FdWatch: waits until a non-blocking file descriptor can be read or written, for the tasks of
// the thread that opened the watch. On a thread that hosts a loop (the JavaScript thread), the
// host's own event loop watches the descriptor and the waiting task resumes in the host's
// callback, with no other thread woken; elsewhere the runtime's io_context watches it, and the
// task resumes on its executor. A socket driven this way is read and written on one thread
// only, which is what a protocol library without locks of its own (nghttp2, OpenSSL's SSL
// objects) needs.

#include <memory>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

class FdWatch {
 public:
  //! Watches `fd`, which stays the caller's: the watch never closes it, and must end before it
  //! is closed, on the thread that opened it (a host's watch ended elsewhere is only marked, and
  //! the host would go on watching a closed descriptor until its next report). Waits are awaited by
  //! tasks of the calling thread's loop (or, without one, of any executor of the runtime that is
  //! current).
  static std::unique_ptr<FdWatch> open(int fd);
  //! Ends the waits in progress with false, as close() does.
  virtual ~FdWatch() = default;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  //! True once `fd` can be read without blocking, has hung up or failed (the read says which);
  //! false when the watch was closed. Any number of waits of either kind may be in progress.
  virtual Awaitable<bool> readable() = 0;
  //! The same for writing.
  virtual Awaitable<bool> writable() = 0;
  //! Ends the waits in progress with false, and every later one at once. Idempotent.
  virtual void close() = 0;

 protected:
  FdWatch() = default;
};

}  // namespace vornek::runtime
