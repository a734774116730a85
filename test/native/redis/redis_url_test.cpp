/*
 * Checks which Redis and Valkey URLs parse, into what parts, and with which error text the others
 * are refused. Each result is flattened to one line of text, so accepted and refused URLs share a
 * single table and a single comparison.
 */
#include "redis/redis_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace redis_url_test {

using vornek::redis::parse_redis_url;
using vornek::redis::RedisUrl;

// A row's outcome: "tcp host port user pass db", "unix path db", or the whole failure text.
std::string outcome(std::string_view text) {
  auto url = parse_redis_url(text);
  if (!url) return url.error();
  if (url->transport == RedisUrl::Transport::Unix)
    return "unix " + url->socket_path + " " + std::to_string(url->database);
  // Empty parts keep their separators: without user and password three spaces stand between port
  // and database, and with a password alone two stand before it.
  return "tcp " + url->host + " " + std::to_string(url->port) + " " + url->username + " " +
         url->password + " " + std::to_string(url->database);
}

TEST(RedisUrl, FormsAndFaults) {
  const auto fault = [](const char* what) {
    return "failed to parse URL: " + std::string(what) + " - InvalidClientConfig";
  };
  struct Case {
    const char* text;
    // Owns its text, because fault() builds the expected message at run time.
    std::string outcome;
  };
  // Rows without a port or database expect 6379 and 0. TCP forms take the database from the path,
  // socket forms from the db query parameter. Credentials are percent-decoded, so p%40ss gives
  // p@ss, while %FF gives a byte that UTF-8 never contains. Port 70000 fails as it exceeds the
  // 16-bit limit of 65535.
  const Case cases[] = {
      {"redis://127.0.0.1", "tcp 127.0.0.1 6379   0"},
      {"valkey://h:7000/3", "tcp h 7000   3"},
      {"redis://:s3cret@h/", "tcp h 6379  s3cret 0"},
      {"redis://me:p%40ss@h:1", "tcp h 1 me p@ss 0"},
      {"REDIS://[::1]:6380", "tcp ::1 6380   0"},
      {"redis+unix:///run/r.sock?db=2", "unix /run/r.sock 2"},
      {"unix:///tmp/s", "unix /tmp/s 0"},
      {"valkey+unix:///tmp/s", "unix /tmp/s 0"},
      {"not a url", fault("Redis URL did not parse")},
      {"", fault("Redis URL did not parse")},
      {"http://h", fault("Redis URL did not parse")},
      {"redis:h", fault("Redis URL did not parse")},
      {"redis://h:port", fault("Redis URL did not parse")},
      {"redis://h:70000", fault("Redis URL did not parse")},
      {"rediss://h", fault("can't connect with TLS, the feature is not enabled")},
      {"valkeys://h", fault("can't connect with TLS, the feature is not enabled")},
      {"redis://", fault("Missing hostname")},
      {"redis://:6379", fault("Missing hostname")},
      {"redis://0.0.0.0", fault("Cannot connect to a wildcard address (0.0.0.0 or ::)")},
      {"redis://[::]", fault("Cannot connect to a wildcard address (0.0.0.0 or ::)")},
      {"redis://h/x", fault("Invalid database number")},
      {"redis://%FF@h", fault("Username is not valid UTF-8 string")},
      {"redis://u:%FF@h", fault("Password is not valid UTF-8 string")},
      {"unix://", fault("Missing path")},
      {"redis+unix:///s?db=x", fault("Invalid database number")},
  };
  for (const Case& c : cases) {
    // Names the URL in a failure, since all rows share the one check below.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

}  // namespace redis_url_test
