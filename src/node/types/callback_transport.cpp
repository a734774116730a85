#include "node/types/callback_transport.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/debug_struct.hpp"
#include "llm/http/http_client_config.hpp"
#include "llm/http/http_request.hpp"
#include "llm/llm_error.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/js_callee.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/promise.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/header_pairs.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// What the promise's value read as: the response, or why it is none. Kept apart from the
// promise's own rejection so that a read failure reaches the waiting side as it is, not as a
// thrown and re-caught JavaScript error.
using ResponseRead = Result<llm::HttpResponse>;
using ResponseReceiver = napi::PromiseReceiver<ResponseRead>;

// One request queued to the JavaScript thread. Dropped unanswered (the environment is going away),
// its reply channel closes.
struct TransportCall {
  llm::HttpRequest request;
  runtime::OneshotSender<Result<ResponseReceiver>> reply;
};

// The request as the function sees it: method, url (query pairs appended) and headers defined
// together, then body as a Buffer only when the request has one.
Result<napi_value> request_object(napi_env env, llm::HttpRequest& request) {
  auto headers = text_lists_from_pairs(env, request.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  std::optional<napi::Buffer> body;
  if (request.body)
    body.emplace(std::vector<std::uint8_t>(request.body->begin(), request.body->end()));
  napi::ResultObject out(env);
  out.required("method", llm::http_method_name(request.method))
      .required("url", llm::url_with_query(std::move(request.url), request.query_params))
      .required("headers", napi::RawValue{*headers})
      .optional("body", std::move(body));
  return out.finish();
}

// The fulfilled value as a response: status, then headers, then body (the bytes are copied, as
// the Buffer is JavaScript's memory).
ResponseRead response_from_object(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsHttpResponse");
  auto status = read.required<std::uint16_t>("status");
  if (!status) return std::unexpected(std::move(status.error()));
  auto headers = read.required<std::vector<std::vector<std::string>>>("headers");
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto body = read.required<napi::Buffer>("body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto bytes = body->bytes();
  return llm::HttpResponse{*status, pairs_from_text_lists(std::move(*headers)),
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Never fails itself: a value that is no response is an outcome the waiting side reports.
Result<ResponseRead> read_response(napi_env env, napi_value value) {
  return ResponseRead(response_from_object(env, value));
}

// Builds the request object, calls the function and hangs the response reader on what it
// returned (JavaScript thread). Every failure is the request's.
Result<ResponseReceiver> call_callback(napi_env env, napi_value callback, TransportCall& call) {
  auto request = request_object(env, call.request);
  if (!request) return std::unexpected(std::move(request.error()));
  napi_value receiver = nullptr;
  napi::sys::napi_get_undefined(env, &receiver);
  napi_value returned = nullptr;
  napi_status status =
      napi::sys::napi_call_function(env, receiver, callback, 1, &*request, &returned);
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    napi::sys::napi_get_and_clear_last_exception(env, &exception);
    return std::unexpected(napi::Error::from_js_value(env, exception));
  }
  if (status != napi_ok) {
    return std::unexpected(napi::napi_failure(status, "Call the http callback failed"));
  }
  // A value without a callable `then` (undefined, a plain object) fails here with the promise
  // wiring's own messages.
  return napi::PromiseRaw(env, returned).then_catch<ResponseRead>(read_response);
}

void transport_call_js(napi_env env, napi_value callback, void* /*context*/, void* data) {
  std::unique_ptr<TransportCall> call(static_cast<TransportCall*>(data));
  if (env == nullptr || callback == nullptr || call == nullptr) return;
  // Whatever fails goes to the waiting request; nothing reaches Node as uncaught.
  Result<ResponseReceiver> reply = napi::guarded_js_call<ResponseReceiver>(
      env, [&] { return call_callback(env, callback, *call); });
  (void)call->reply.send(std::move(reply));  // nobody waits any more: dropped
}

llm::LlmError call_failure(const napi::Error& error) {
  return llm::LlmError::request(error.display_text());
}

llm::LlmError call_dropped() {
  return call_failure(napi::Error(napi::Status::GenericFailure,
                                  "Receive value from threadsafe function sender failed"));
}

// Queues the call and waits for the function's answer, without a limit of its own.
runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> await_answer(
    std::shared_ptr<const napi::JsCallee> callee, llm::HttpRequest request) {
  auto [reply_tx, reply_rx] = runtime::oneshot<Result<ResponseReceiver>>();
  auto call =
      std::make_unique<TransportCall>(TransportCall{std::move(request), std::move(reply_tx)});
  if (auto failed = callee->call(call.get())) co_return std::unexpected(call_failure(*failed));
  (void)call.release();  // transport_call_js owns it now
  callee.reset();
  if (napi::host_loop_ended_here()) {
    // The call found the environment stopping and ended its loop: the resumption posted here is
    // dropped by the ended loop, which destroys this coroutine.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  auto replying = reply_rx.recv();
  std::optional<Result<ResponseReceiver>> reply = co_await std::move(replying);
  if (!reply) co_return std::unexpected(call_dropped());
  if (!*reply) co_return std::unexpected(call_failure(reply->error()));

  auto settling = (*reply)->recv();
  std::optional<Result<ResponseRead>> settled = co_await std::move(settling);
  if (!settled) {
    // The promise was collected without ever settling: it will not answer, so the request waits
    // out its time limit like any other that gets no answer.
    co_await runtime::sleep(std::chrono::nanoseconds::max());
    co_return std::unexpected(call_dropped());
  }
  if (!*settled) co_return std::unexpected(call_failure(settled->error()));
  if (!**settled) co_return std::unexpected(call_failure((*settled)->error()));
  llm::HttpResponse response = std::move(**settled).value();
  co_return response;
}

// A body that is all there: one chunk (none when empty), then the end.
class WholeBody final : public llm::ByteStream::Source {
 public:
  explicit WholeBody(std::vector<std::uint8_t> body) : body_(std::move(body)) {}

  runtime::Awaitable<std::optional<llm::ByteStreamItem>> next() override {
    if (!body_ || body_->empty()) {
      body_.reset();
      co_return std::nullopt;
    }
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(std::move(*body_));
    body_.reset();
    co_return llm::ByteStreamItem(std::move(chunk));
  }

 private:
  std::optional<std::vector<std::uint8_t>> body_;
};

}  // namespace

napi::Result<std::shared_ptr<CallbackHttpTransport>> CallbackHttpTransport::create(
    napi_env env, napi_value callback) {
  auto callee = napi::JsCallee::create(env, callback, transport_call_js);
  if (!callee) return std::unexpected(std::move(callee.error()));
  auto defaults = llm::HttpClientConfig::provider_defaults();
  return std::make_shared<CallbackHttpTransport>(std::move(*callee), *defaults.request_timeout);
}

std::string CallbackHttpTransport::debug_string() const {
  return common::DebugStruct("CallbackHttpTransport")
      .field("request_timeout", common::format_duration(request_timeout_))
      .finish_non_exhaustive(common::DebugLayout::OneLine);
}

runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> CallbackHttpTransport::send(
    llm::HttpRequest request) {
  // Copied before the first suspension: the call owns what it uses, whatever becomes of this
  // transport meanwhile.
  std::shared_ptr<const napi::JsCallee> callee = callee_;
  const common::Duration limit = request_timeout_;
  auto waiting = runtime::timeout(limit, await_answer(std::move(callee), std::move(request)));
  std::expected<std::expected<llm::HttpResponse, llm::LlmError>, runtime::Error> answer =
      co_await std::move(waiting);
  if (!answer) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return std::unexpected(
        llm::LlmError::request(fmt::format("operation timed out after {} milliseconds", millis)));
  }
  co_return std::move(*answer);
}

runtime::Awaitable<std::expected<llm::HttpStreamingResponse, llm::LlmError>>
CallbackHttpTransport::send_streaming(llm::HttpRequest request) {
  auto sending = send(std::move(request));
  std::expected<llm::HttpResponse, llm::LlmError> response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  llm::HttpStreamingResponse streaming{
      response->status, std::move(response->headers),
      llm::ByteStream(std::make_unique<WholeBody>(std::move(response->body)))};
  co_return streaming;
}

}  // namespace vornek::node::types
