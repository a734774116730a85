/*
 * Reads a connection URL into a RedisUrl, cutting it from left to right with string views and
 * copying only the parts it keeps. The scheme decides between a Unix socket, whose database and
 * login come from the query, and TCP, whose login and address come from the authority and whose
 * database comes from the path. Each fault ends the reading with its own text; parse_redis_url()
 * differs from read_redis_url() only by the prefix it puts before that text.
 */
#include "redis/redis_url.hpp"

#include <charconv>
#include <optional>

#include "common/ascii_case.hpp"
#include "common/hex_digit.hpp"
#include "common/utf8.hpp"

namespace vornek::redis {

namespace {

std::string url_fault(std::string_view fault) {
  return std::string(fault) + " - InvalidClientConfig";
}

constexpr std::string_view kDidNotParse = "Redis URL did not parse";

// Percent-decoding; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A missing digit counts as an invalid one, so "%4" at the end is refused without reading past
    // the text. "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '+' stays a plus.
    const int hi = i + 1 < text.size() ? common::hex_digit_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? common::hex_digit_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool valid_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::optional<std::int64_t> number_of(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "2x", "+2", an empty text and values beyond 64 bits give
  // none, while "-1" is read.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of `name` in a query string ("a=1&db=2"), if given.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The first pair of that name wins. A name without '=' counts as given with an empty value, so
    // a bare "db" fails later as a database number instead of being ignored. Values are returned
    // as written, without percent-decoding.
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view text) {
  auto url = read_redis_url(text);
  if (!url) return std::unexpected("failed to parse URL: " + url.error());
  return url;
}

std::expected<RedisUrl, std::string> read_redis_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  // An address without a scheme fails too: in "localhost:6379" the part before the colon is taken
  // as the scheme, which is not a known one.
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(url_fault(kDidNotParse));
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!valid_scheme_char(c)) return std::unexpected(url_fault(kDidNotParse));
    scheme += common::ascii_lower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  // Recognised only to give a clearer fault than the general one.
  if (scheme == "rediss" || scheme == "valkeys")
    return std::unexpected(url_fault("can't connect with TLS, the feature is not enabled"));
  const bool tcp = scheme == "redis" || scheme == "valkey";
  const bool unix_socket = scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix";
  if (!tcp && !unix_socket) return std::unexpected(url_fault(kDidNotParse));

  RedisUrl url;
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);

  if (unix_socket) {
    url.transport = RedisUrl::Transport::Unix;
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      // An authority before the path: only an empty one or "localhost" names this machine.
      const std::size_t slash = rest.find('/');
      const std::string_view authority = rest.substr(0, slash);
      if (!authority.empty() && authority != "localhost")
        return std::unexpected(url_fault(kDidNotParse));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    auto path = percent_decode(rest);
    if (!path) return std::unexpected(url_fault(kDidNotParse));
    if (path->empty()) return std::unexpected(url_fault("Missing path"));
    url.socket_path = std::move(*path);
    if (auto db = query_value(query, "db")) {
      auto n = number_of(*db);
      if (!n) return std::unexpected(url_fault("Invalid database number"));
      url.database = *n;
    }
    if (auto user = query_value(query, "user")) url.username = std::string(*user);
    if (auto pass = query_value(query, "pass")) url.password = std::string(*pass);
    return url;
  }

  if (!rest.starts_with("//")) return std::unexpected(url_fault(kDidNotParse));
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  // The last '@' separates the login from the host, so a password may contain one: "u:p@x@h" gives
  // the password "p@x" and the host "h". A '/' in it must be written %2F, as the authority has
  // already been cut at the first slash.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first ':' ends the username, so later ones belong to the password; ":secret@h" has a
    // password and an empty username.
    const std::size_t sep = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, sep));
    if (!user) return std::unexpected(url_fault(kDidNotParse));
    // Checked after decoding, because escapes such as "%FF" can produce bytes that are not UTF-8.
    if (!common::utf8_valid(*user))
      return std::unexpected(url_fault("Username is not valid UTF-8 string"));
    url.username = std::move(*user);
    if (sep != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(sep + 1));
      if (!pass) return std::unexpected(url_fault(kDidNotParse));
      if (!common::utf8_valid(*pass))
        return std::unexpected(url_fault("Password is not valid UTF-8 string"));
      url.password = std::move(*pass);
    }
  }

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so brackets mark its end: "[::1]:6380" gives the host
  // "::1" and the port "6380".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_fault(kDidNotParse));
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(url_fault(kDidNotParse));
      port = after.substr(1);
    }
  } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // With no port, or nothing after the colon, url.port keeps its default.
  if (!port.empty()) {
    auto n = number_of(port);
    // The range is tested on the 64-bit value before the cast, which would otherwise turn 70000
    // into 4464.
    if (!n || *n < 0 || *n > 65535) return std::unexpected(url_fault(kDidNotParse));
    url.port = static_cast<std::uint16_t>(*n);
  }
  if (host.empty()) return std::unexpected(url_fault("Missing hostname"));
  // Compared after the brackets are gone, so "[::]" is caught as well.
  if (host == "0.0.0.0" || host == "::")
    return std::unexpected(url_fault("Cannot connect to a wildcard address (0.0.0.0 or ::)"));
  url.host = std::string(host);

  // "/2" selects database 2, while an empty path or "/" keeps the default. "/2/" is refused, since
  // the rest must be a number as a whole.
  std::string_view db = path;
  if (db.starts_with('/')) db.remove_prefix(1);
  if (!db.empty()) {
    auto n = number_of(db);
    if (!n) return std::unexpected(url_fault("Invalid database number"));
    url.database = *n;
  }
  return url;
}

}  // namespace vornek::redis
