#pragma once
// The transport-neutral request that providers build and an HttpClient sends.
//
// Nothing is checked here: a header that cannot be sent or a URL that does not parse fails when
// the request is sent.

#include <expected>
#include <optional>
#include <string>

#include "codec/fwd.hpp"
#include "llm/http/http_headers.hpp"
#include "llm/http/http_method.hpp"

namespace vornek::llm {

class LlmError;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  //!< absolute
  HttpHeaders headers = {};
  //! Appended form-urlencoded to the URL's query, after what the URL already holds.
  HttpHeaders query_params = {};
  //! The bytes to send; absent sends no body, an empty one an empty body. A string because the
  //! JSON writers write into one, so a body is encoded in place.
  std::optional<std::string> body = {};
  //! Whether the built-in transport follows a redirect of a GET (its rules: curl_transport.hpp).
  //! Off, the redirect itself is the response, for a caller that must read the headers of the
  //! server it asked before going where it points (and decide what to send there).
  bool follow_redirects = true;

  //! The request with `value`'s compact JSON text as its body and ("Content-Type",
  //! "application/json") appended to its headers (an earlier Content-Type pair stays).
  std::expected<HttpRequest, LlmError> with_json_body(const codec::JsonValue& value) &&;
  //! The same with `text`, JSON written already, as the body.
  HttpRequest with_json_text(std::string text) &&;
};

//! The URL as a transport sends it: any fragment dropped, then the query pairs form-urlencoded
//! and appended after a "?" (or an "&" when the URL has a query already).
std::string url_with_query(std::string url, const HttpHeaders& query_params);

}  // namespace vornek::llm
