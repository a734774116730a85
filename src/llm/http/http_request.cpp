#include "llm/http/http_request.hpp"

#include "codec/text_writer.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm {

std::expected<HttpRequest, LlmError> HttpRequest::with_json_body(const codec::JsonValue& value) && {
  std::string encoded;
  encoded.reserve(128);
  // Every JSON value has a text (a float that has none is written as null), so this cannot
  // fail; the result type leaves room for encoders that can.
  codec::append_json(encoded, value);
  body = std::move(encoded);
  headers.emplace_back("Content-Type", "application/json");
  return std::move(*this);
}

}  // namespace vornek::llm
