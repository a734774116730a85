#pragma once
// The status rule of the OpenAI-family and Anthropic providers: what a reply outside 200..299
// becomes. 401 is an authentication failure with the provider's fixed text, 404 a missing model
// (the body's text when the body was read, the fixed "model not found" for a stream), 429 a
// rate limit with the reply's retry delay, anything else (403 included) the provider HTTP
// error with the reply's details.

#include <cstdint>
#include <string>
#include <string_view>

#include "llm/http/http_headers.hpp"
#include "llm/http/http_response.hpp"

namespace vornek::llm {

class LlmError;

//! The error of a reply whose body was read (HttpClient::send).
LlmError reply_status_error(std::string provider, std::string endpoint,
                            const HttpResponse& response, std::string_view auth_text);

//! The error of a streamed reply, whose body is left unread.
LlmError stream_status_error(std::string provider, std::string endpoint, std::uint16_t status,
                             const HttpHeaders& headers, std::string_view auth_text);

}  // namespace vornek::llm
