#include "llm/http/http_request.hpp"

#include "codec/text_writer.hpp"
#include "llm/http/curl_request.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm {

std::expected<HttpRequest, LlmError> HttpRequest::with_json_body(const codec::JsonValue& value) && {
  std::string encoded;
  encoded.reserve(128);
  // Every JSON value has a text (a float that has none is written as null), so this cannot
  // fail; the result type leaves room for encoders that can.
  codec::append_json(encoded, value);
  return std::move(*this).with_json_text(std::move(encoded));
}

HttpRequest HttpRequest::with_json_text(std::string text) && {
  body = std::move(text);
  headers.emplace_back("Content-Type", "application/json");
  return std::move(*this);
}

// The query pairs are appended to the text as given, not through a URL parser, which would
// rewrite the escapes already in the URL.
std::string url_with_query(std::string url, const HttpHeaders& query_params) {
  if (std::size_t fragment = url.find('#'); fragment != std::string::npos) url.resize(fragment);
  if (query_params.empty()) return url;
  const std::size_t query = url.find('?');
  if (query == std::string::npos) {
    url += '?';
  } else if (query + 1 < url.size()) {
    url += '&';
  }
  bool first = true;
  for (const auto& [key, value] : query_params) {
    if (!first) url += '&';
    first = false;
    url += form_urlencode(key);
    url += '=';
    url += form_urlencode(value);
  }
  return url;
}

}  // namespace vornek::llm
