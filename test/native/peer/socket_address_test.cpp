/*
 * Feeds address texts to the peer's socket address parser and compares the rewritten address, or
 * the refusal, with a table. Host names are refused, so an accepted text needs no lookup.
 */
#include "peer/socket_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace socket_address_test {

namespace {

using vornek::peer::parse_socket_address;

TEST(SocketAddress, NumericHostsWithAPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> written;  //!< none: refused
  };
  // An IPv6 host needs brackets, since in "::1:80" the port could not be told from the address. A
  // scope must be a number, and spaces or a sign are not tolerated.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"[::1]:7000", "[::1]:7000"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":1", std::nullopt},
      {" 127.0.0.1:1", std::nullopt},
      {"127.0.0.1:1 ", std::nullopt},
      {"localhost:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[fe80::1%]:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    // Stops on a mismatch, so the expected text read below is there whenever parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.written.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.written);
    }
  }
  // The explicit length of 13 keeps the NUL and what follows it; the table's C strings would end
  // there.
  EXPECT_FALSE(parse_socket_address(std::string("127.0.0.1\0x:1", 13)));
  EXPECT_TRUE(parse_socket_address("127.0.0.2:1")->is_loopback());
  EXPECT_TRUE(parse_socket_address("[::1]:1")->is_loopback());
  EXPECT_FALSE(parse_socket_address("0.0.0.0:1")->is_loopback());
}

}  // namespace

}  // namespace socket_address_test
