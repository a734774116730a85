#pragma once
// The HTTP transport behind `HttpClient.fromCallback`: every request goes to a JavaScript function
// as a plain object {method, url, headers, body?}, and the promise it returns answers with
// {status, headers, body}. Whatever goes wrong on the way (the request object cannot be made, the
// function throws or returns no promise, the promise rejects, its value is no response) becomes
// that request's error ("request failed: ..."), never an exception of Node's.
//
// A function that never answers must not hold its caller forever: each request waits at most the
// transport's request time-out (by default the providers' 60 s) and then fails as the HTTP layer's
// time-outs do. A caller that is cancelled stops waiting at once; an answer that arrives later is
// dropped.
//
// The function is held weakly (it never keeps Node running); a request made after its environment
// went away fails at once.

#include <memory>
#include <string>

#include "common/duration.hpp"
#include "llm/http/http_client.hpp"
#include "napi/error.hpp"

namespace vornek::napi {
class JsCallee;
}

namespace vornek::node::types {

class CallbackHttpTransport final : public llm::HttpClient {
 public:
  //! Wraps `callback` (JavaScript thread). Fails with the threadsafe function's creation errors
  //! (a non-function fails there).
  static napi::Result<std::shared_ptr<CallbackHttpTransport>> create(napi_env env,
                                                                     napi_value callback);

  CallbackHttpTransport(std::shared_ptr<const napi::JsCallee> callee,
                        common::Duration request_timeout)
      : callee_(std::move(callee)), request_timeout_(request_timeout) {}

  //! A transport over the same function whose requests wait at most `limit` for their answer.
  std::shared_ptr<CallbackHttpTransport> with_request_timeout(common::Duration limit) const {
    return std::make_shared<CallbackHttpTransport>(callee_, limit);
  }
  common::Duration request_timeout() const noexcept { return request_timeout_; }

  //! "CallbackHttpTransport { request_timeout: 60s, .. }".
  std::string debug_string() const override;
  runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> send(
      llm::HttpRequest request) override;
  //! The whole answer is awaited as by send (the function gives its body in one piece), then
  //! handed out as a stream of that one chunk.
  runtime::Awaitable<std::expected<llm::HttpStreamingResponse, llm::LlmError>> send_streaming(
      llm::HttpRequest request) override;

 private:
  std::shared_ptr<const napi::JsCallee> callee_;
  common::Duration request_timeout_;
};

}  // namespace vornek::node::types
