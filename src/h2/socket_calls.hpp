#pragma once
// The system calls under a connection's reads and writes, for a plain socket and for the socket
// under a TLS session alike: a signal that interrupts one has it called again, and a send to a
// connection the peer reset fails instead of raising SIGPIPE, which would end a process that
// does not ignore it.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace vornek::h2 {

//! recv(2): the bytes read, 0 at the peer's end, or -1 and errno.
inline ssize_t receive_some(int fd, void* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, into, size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

//! send(2): the bytes taken, or -1 and errno.
inline ssize_t send_some(int fd, const void* bytes, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

//! Whether a call that failed with `error` only has to wait for the socket's readiness.
inline bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace vornek::h2
