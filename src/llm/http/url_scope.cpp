/*
 * Compares and resolves URLs with libcurl's own URL parser instead of by text. Both public
 * functions parse into a CURLU handle owned by a unique_ptr. The scope check reduces each URL to
 * scheme, host, port and path and compares those; resolution sets two URLs on one handle and reads
 * back the result. Any parse failure ends in false or an empty optional.
 */
#include "llm/http/url_scope.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "common/ascii_case.hpp"

namespace vornek::llm {

namespace {

struct ScopeUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

struct ScopeUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  bool has_user = false;
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// does not have is reported as an error code too, and gives none.
std::optional<std::string> scope_url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<ScopeUrlParts> scope_parse(std::string_view text) {
  std::unique_ptr<CURLU, ScopeUrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // No default scheme: a URL without one is not absolute and stays out.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ScopeUrlParts parts;
  auto scheme = scope_url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = scope_url_part(url.get(), CURLUPART_HOST, 0);
  auto port = scope_url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = scope_url_part(url.get(), CURLUPART_PATH, 0);
  if (!scheme || !host || !port || !path) return std::nullopt;
  parts.scheme = common::ascii_lowered(std::move(*scheme));
  parts.host = common::ascii_lowered(std::move(*host));
  parts.port = std::move(*port);
  parts.path = std::move(*path);
  parts.has_user = scope_url_part(url.get(), CURLUPART_USER, 0).has_value() ||
                   scope_url_part(url.get(), CURLUPART_PASSWORD, 0).has_value();
  return parts;
}

}  // namespace

bool url_within_base(std::string_view candidate, std::string_view base) {
  const auto c = scope_parse(candidate);
  const auto b = scope_parse(base);
  if (!c || !b || c->has_user) return false;
  if (c->scheme != b->scheme || c->host != b->host || c->port != b->port) return false;
  std::string_view prefix = b->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  const std::string_view path = c->path;
  // The slash test stops at a segment boundary: with prefix "/v1", "/v1/models" is inside and
  // "/v1beta" is not. The index is in range because a path that starts with the prefix without
  // equalling it is longer.
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::optional<std::string> resolve_url_reference(const std::string& base,
                                                 const std::string& reference) {
  std::unique_ptr<CURLU, ScopeUrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves a relative reference against it, so
  // the base must be set first.
  if (curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return scope_url_part(parsed.get(), CURLUPART_URL, 0);
}

}  // namespace vornek::llm
