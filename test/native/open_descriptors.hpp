#pragma once
// This process's open descriptors as /proc/self/fd lists them, for tests that check what the
// code under test left open, and how.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vornek::testing {

//! The descriptors open now, but for the one that reads the listing.
inline std::vector<int> open_descriptors() {
  std::vector<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return open;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(listing)) open.push_back(fd);
  }
  ::closedir(listing);
  return open;
}

//! What `fd` is open on: a file's path, or a text such as "socket:[123]"; empty when it is closed.
inline std::filesystem::path target_of(int fd) {
  std::error_code closed;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), closed);
}

struct ConnectedSocket {
  int fd;
  sockaddr_storage peer;
};

//! The open sockets that have a peer, with the peer's address.
inline std::vector<ConnectedSocket> connected_sockets() {
  std::vector<ConnectedSocket> sockets;
  for (const int fd : open_descriptors()) {
    ConnectedSocket socket{fd, {}};
    socklen_t length = sizeof socket.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&socket.peer), &length) == 0)
      sockets.push_back(socket);
  }
  return sockets;
}

//! The port of an IPv4 or IPv6 address; -1 for an address of another family.
inline int port_of_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

}  // namespace vornek::testing
