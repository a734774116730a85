#pragma once
// The socket address a peer server listens on: an IPv4 address in dotted-decimal form and a
// port ("127.0.0.1:0"), or an IPv6 address in brackets, optionally with a numeric scope, and a
// port ("[::1]:7000", "[fe80::1%2]:7000"). Host names, a missing port and blanks are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::peer {

struct SocketAddress {
  std::string host;  //!< the address as written, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;

  //! "host:port", the IPv6 host in brackets.
  std::string to_string() const;
  bool is_loopback() const;
};

//! None for text that is no such address.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vornek::peer
