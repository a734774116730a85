#pragma once
// The transport every cloud provider sends its HTTP requests through. DefaultHttpClient is the
// built-in one; the JavaScript HttpClient class supplies others.
//
// A client is shared by every call of a provider, and often by several providers: send and
// send_streaming run concurrently from any runtime thread. Each call owns its request and keeps
// the client alive until it ends. Non-2xx statuses are responses, not errors.
//
// A caller that needs the concrete transport casts with dynamic_cast.

#include <expected>
#include <string>

#include "llm/http/http_request.hpp"
#include "llm/http/http_response.hpp"
#include "llm/http/http_streaming_response.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class LlmError;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  //! The debug description: the type's name and its fields.
  virtual std::string debug_string() const = 0;
  //! Sends the request and reads the whole response.
  virtual runtime::Awaitable<std::expected<HttpResponse, LlmError>> send(HttpRequest request) = 0;
  //! Sends the request and answers once the response head has arrived; the body follows as a
  //! stream.
  virtual runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> send_streaming(
      HttpRequest request) = 0;
};

}  // namespace vornek::llm
