#pragma once
// RedisUrl: where a Redis/Valkey server is and how to log in, read from a connection URL.
//
//   redis://[user[:password]@]host[:port][/database]     (also valkey://; port 6379 by default)
//   redis+unix:///path/to/socket[?db=N]                   (also valkey+unix://, unix://)
//
// User and password are percent-decoded. "rediss" and "valkeys" are known but refused: this
// client never encrypts. The password is held only to log in: it never appears in a message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vornek::redis {

struct RedisUrl {
  enum class Transport : std::uint8_t { Tcp, Unix };
  Transport transport = Transport::Tcp;
  std::string host;          //!< Tcp: a name or address (IPv6 without brackets)
  std::uint16_t port = 6379;  //!< Tcp
  std::string socket_path;   //!< Unix
  std::string username;      //!< empty: the default user
  std::string password;      //!< empty: no AUTH
  std::int64_t database = 0;  //!< SELECTed when not 0
};

//! The URL, or the client's text of what is wrong: "failed to parse URL: {fault} -
//! InvalidClientConfig", the fault being "Redis URL did not parse", "can't connect with TLS, the
//! feature is not enabled", "Missing hostname", "Cannot connect to a wildcard address (0.0.0.0
//! or ::)", "Invalid database number", "Username is not valid UTF-8 string", "Password is not
//! valid UTF-8 string" or "Missing path".
std::expected<RedisUrl, std::string> parse_redis_url(std::string_view text);
//! The same reading; a failure is the client's own text without the leading "failed to parse
//! URL: ", e.g. "Redis URL did not parse - InvalidClientConfig".
std::expected<RedisUrl, std::string> read_redis_url(std::string_view text);

}  // namespace vornek::redis
