#pragma once
// The server's end of a socket, for a test that plays the server on a thread of its own:
// listening at a unix path, and accepting with a bound on the wait, so that a client that never
// comes fails the test instead of hanging it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace vornek::testing {

//! A socket listening at `path`, a file left there before removed first; -1, the test failed,
//! when it cannot listen.
inline int listen_unix_at(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  EXPECT_TRUE(bound) << "bind " << path << ": " << std::strerror(errno);
  const bool listening = bound && ::listen(fd, 4) == 0;
  EXPECT_TRUE(!bound || listening) << "listen " << path << ": " << std::strerror(errno);
  if (listening) return fd;
  ::close(fd);
  return -1;
}

//! The next connection on `listener`, or -1 when none came within `patience` or `stop` (when
//! not -1) became readable first. A read or write on it that makes no progress for as long
//! gives up, so that the server's thread ends however the client does.
inline int accept_within(int listener, std::chrono::seconds patience, int stop = -1) {
  // poll() passes over a negative descriptor: with no `stop` only the listener wakes it.
  pollfd waits[] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
  const int waited = ::poll(waits, 2, static_cast<int>(wait_ms));
  if (waited <= 0 || (waits[0].revents & POLLIN) == 0) return -1;
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return -1;
  const timeval limit{.tv_sec = static_cast<time_t>(patience.count()), .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return connection;
}

}  // namespace vornek::testing
