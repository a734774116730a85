#pragma once
// The status rule of the cloud chat providers: what a reply outside 200..299 becomes. 401 is an
// authentication failure with the provider's fixed text, 404 a missing model (the body's text
// when the body was read, the provider's fixed text for a stream), 429 a rate limit with the
// reply's retry delay, anything else the provider HTTP error with the reply's details. Gemini
// also takes 403 for an authentication failure; the others report it with its details.

#include <cstdint>
#include <string>
#include <string_view>

#include "llm/http/http_headers.hpp"
#include "llm/http/http_response.hpp"

namespace vornek::llm {

class LlmError;

//! Where the providers differ.
struct StatusRule {
  std::string_view auth_text;         //!< the text of the authentication failure
  bool forbidden_is_auth = false;     //!< 403 is an authentication failure too
  std::string_view stream_not_found = "model not found";  //!< the text of a streamed 404
};

//! The error of a reply whose body was read (HttpClient::send).
LlmError reply_status_error(std::string provider, std::string endpoint,
                            const HttpResponse& response, const StatusRule& rule);

//! The error of a streamed reply, whose body is left unread.
LlmError stream_status_error(std::string provider, std::string endpoint, std::uint16_t status,
                             const HttpHeaders& headers, const StatusRule& rule);

}  // namespace vornek::llm
