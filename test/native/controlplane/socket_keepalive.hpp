#pragma once
// What the control-plane tests read back from this process's connected sockets.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "../open_descriptors.hpp"

namespace controlplane_test_sockets {

// The keep-alive options of this process's TCP sockets connected to `port`:
// {SO_KEEPALIVE, TCP_KEEPIDLE} for each.
inline std::vector<std::pair<int, int>> keepalive_of_sockets_to(int port) {
  std::vector<std::pair<int, int>> found;
  for (const auto& [fd, peer] : vornek::testing::connected_sockets()) {
    // gRPC connects through dual-stack sockets: IPv4 peers come as IPv4-mapped IPv6 ones.
    if (vornek::testing::port_of_address(peer) != port) continue;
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
