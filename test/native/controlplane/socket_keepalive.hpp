#pragma once
// What the control-plane tests read back from this process's connected sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace controlplane_test_sockets {

// The keep-alive options of this process's TCP sockets connected to `port`:
// {SO_KEEPALIVE, TCP_KEEPIDLE} for each.
inline std::vector<std::pair<int, int>> keepalive_of_sockets_to(int port) {
  std::vector<std::pair<int, int>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // gRPC connects through dual-stack sockets: IPv4 peers come as IPv4-mapped IPv6 ones.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    const int peer_port = peer.ss_family == AF_INET    ? ntohs(v4->sin_port)
                          : peer.ss_family == AF_INET6 ? ntohs(v6->sin6_port)
                                                       : -1;
    if (peer_port != port) continue;
    int keepalive = -1, idle = -1;
    socklen_t size = sizeof keepalive;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
    size = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    found.emplace_back(keepalive, idle);
  }
  return found;
}

inline int port_of(const std::string& endpoint) {
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

}  // namespace controlplane_test_sockets
