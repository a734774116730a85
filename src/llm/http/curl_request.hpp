#pragma once
// An HttpRequest checked and put into the form the curl transport sends: the URL with the query
// pairs appended, the headers as curl's header lines. Everything that would make the request
// unsendable is found here, before any connection is made.
//
// Internal to the transport.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "llm/http/http_headers.hpp"
#include "llm/http/http_method.hpp"

namespace vornek::llm {

struct HttpRequest;

struct CurlRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;      //!< absolute, http or https, with the query pairs appended
  HttpHeaders headers;  //!< the caller's, checked, in order
  std::optional<std::string> body;
  bool follow_redirects = true;
};

//! The request, or why it cannot be sent. The reason names a bad header, never its value.
std::expected<CurlRequest, std::string> build_curl_request(HttpRequest request);

//! `text` form-urlencoded (application/x-www-form-urlencoded): letters, digits and *-._ stay,
//! a space becomes '+', every other byte %XX.
std::string form_urlencode(std::string_view text);

//! curl's header lines for `headers`, plus the lines that keep curl's own defaults (Accept,
//! Content-Type of a body, Expect) off the wire unless the caller sent them. An empty value is
//! sent as an empty header ("Name;").
std::vector<std::string> curl_header_lines(const HttpHeaders& headers);

}  // namespace vornek::llm
