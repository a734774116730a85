/*
 * Splits an address text into host and port and accepts it only if both parts are valid. The
 * brackets decide the family, inet_pton checks the host, and parse_port checks what follows the
 * colon. The host is kept as written, so to_string only has to put the brackets back.
 */
#include "peer/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace vornek::peer {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A number above 65535 does not fit and makes from_chars report an error; leading zeros pass, so
  // "0080" gives 80.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool is_ipv6(const std::string& host) {
  std::string_view address = host;
  if (auto percent = address.find('%'); percent != std::string_view::npos) {
    std::string_view scope = address.substr(percent + 1);
    if (scope.empty() || scope.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    // inet_pton knows no scopes, so for "fe80::1%2" only "fe80::1" is checked.
    address = address.substr(0, percent);
  }
  in6_addr out{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &out) == 1;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  if (ipv6) return host == "::1";
  return host.starts_with("127.");
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  // inet_pton stops at the first NUL, so without this check text hidden behind one would be
  // accepted as part of the host.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t colon = 0;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    out.ipv6 = true;
    if (!is_ipv6(out.host)) return std::nullopt;
    colon = close + 1;
  } else {
    // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and "80", and "::1"
    // is no IPv4 address.
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    in_addr v4{};
    if (inet_pton(AF_INET, out.host.c_str(), &v4) != 1) return std::nullopt;
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

}  // namespace vornek::peer
