/*
 * Sends HTTP requests through the curl transport of the current runtime and turns each way a
 * request can fail into an LlmError. A client is built once from a config, which is reduced to
 * transfer settings that its requests then share. Sending builds the curl request, starts it on
 * this thread's runtime and awaits a oneshot for the outcome. The coroutines hold a reference to
 * the client, because the settings they read belong to it.
 */
#include "llm/http/default_http_client.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <cstdlib>

#include "common/debug_quote.hpp"
#include "llm/http/curl_transport.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/llm_error.hpp"
#include "runtime/runtime.hpp"

namespace vornek::llm {

namespace {

// An unset variable and an empty one both give nullopt. The value is copied because a later change
// to the environment may invalidate getenv's pointer.
std::optional<std::string> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string optional_duration_text(const std::optional<common::Duration>& duration) {
  return duration ? fmt::format("Some({})", common::format_duration(*duration)) : "None";
}

// Runs `start` with the runtime of this thread. The runtime is not held beyond the call: a
// request's frame may be destroyed by the runtime's own teardown, which must not be where the
// runtime's last reference goes.
template <class Start>
auto on_this_runtime(Start start)
    -> std::optional<decltype(start(std::declval<runtime::Runtime&>()))> {
  // This local reference keeps the runtime alive while `start` runs. An empty result means `start`
  // was never called.
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (!runtime) return std::nullopt;
  return start(*runtime);
}

LlmError transport_stopped() {
  return LlmError::request("the HTTP transport stopped before the request finished");
}

// `client` is unused in the body but must stay: `settings` refers into that object, and the
// coroutine frame may outlive the caller's own pointer.
runtime::Awaitable<std::expected<HttpResponse, LlmError>> run_send(
    [[maybe_unused]] std::shared_ptr<const DefaultHttpClient> client,
    const detail::TransferSettings& settings, HttpRequest request) {
  auto built = build_curl_request(std::move(request));
  if (!built) co_return std::unexpected(LlmError::request(std::move(built.error())));
  // Moving out of the captured `built` is sound because the lambda runs at most once.
  std::optional<detail::PendingSend> pending = on_this_runtime([&](runtime::Runtime& runtime) {
    return detail::start_send(runtime, std::move(*built), settings);
  });
  if (!pending) co_return std::unexpected(LlmError::request("no task runtime on this thread"));
  // If the frame is destroyed while suspended here, `pending` goes with it and its unreleased
  // guard removes the transfer.
  std::optional<detail::SendOutcome> outcome = co_await pending->outcome.recv();
  pending->guard.release();
  if (!outcome) co_return std::unexpected(transport_stopped());
  // There are two layers: an empty optional means the oneshot closed, while an unexpected inside
  // it carries the transport's own failure text.
  if (!*outcome) co_return std::unexpected(LlmError::request(std::move(outcome->error())));
  co_return std::move(**outcome);
}

runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> run_send_streaming(
    [[maybe_unused]] std::shared_ptr<const DefaultHttpClient> client,
    const detail::TransferSettings& settings, HttpRequest request) {
  auto built = build_curl_request(std::move(request));
  if (!built) co_return std::unexpected(LlmError::request(std::move(built.error())));
  std::optional<detail::PendingStream> pending = on_this_runtime([&](runtime::Runtime& runtime) {
    return detail::start_stream(runtime, std::move(*built), settings);
  });
  if (!pending) co_return std::unexpected(LlmError::request("no task runtime on this thread"));
  std::optional<detail::StreamOutcome> outcome = co_await pending->head.recv();
  // The head has arrived but the body may still be streaming. Without this release, returning
  // would destroy the guard and remove the transfer under the reader.
  pending->guard.release();
  if (!outcome) co_return std::unexpected(transport_stopped());
  if (!*outcome) co_return std::unexpected(LlmError::request(std::move(outcome->error())));
  co_return std::move(**outcome);
}

}  // namespace

HttpClientConfig HttpClientConfig::provider_defaults() {
  return HttpClientConfig{.request_timeout = std::chrono::seconds(60),
                          .connect_timeout = std::chrono::seconds(10),
                          .user_agent = std::nullopt};
}

DefaultHttpClient::DefaultHttpClient(HttpClientConfig config,
                                     std::unique_ptr<detail::TransferSettings> settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

// Defined here because deleting `settings_` needs the complete TransferSettings type.
DefaultHttpClient::~DefaultHttpClient() = default;

std::shared_ptr<DefaultHttpClient> DefaultHttpClient::from_config(HttpClientConfig config) {
  auto settings = std::make_unique<detail::TransferSettings>();
  // A user agent that cannot be a header value spoils the whole configuration: the client is
  // then built with none of it.
  if (!config.user_agent || is_valid_header_value(*config.user_agent)) {
    settings->request_timeout = config.request_timeout;
    settings->connect_timeout = config.connect_timeout;
    settings->user_agent = config.user_agent;
  }
  // Set outside the check above, so a rejected user agent doesn't lose the trusted roots. The
  // environment is read once per client; later changes don't reach it.
  settings->ca_file = environment_path("SSL_CERT_FILE");
  settings->ca_path = environment_path("SSL_CERT_DIR");
  return std::shared_ptr<DefaultHttpClient>(
      new DefaultHttpClient(std::move(config), std::move(settings)));
}

// Prints the config as given, so a rejected user agent and its timeouts still show here although
// transfers don't use them.
std::string DefaultHttpClient::debug_string() const {
  return fmt::format(
      "DefaultHttpClient {{ client: CurlClient {{ .. }}, config: HttpClientConfig {{ "
      "request_timeout: {}, connect_timeout: {}, user_agent: {} }} }}",
      optional_duration_text(config_.request_timeout),
      optional_duration_text(config_.connect_timeout),
      config_.user_agent ? fmt::format("Some({})", common::debug_quote(*config_.user_agent))
                         : std::string("None"));
}

runtime::Awaitable<std::expected<HttpResponse, LlmError>> DefaultHttpClient::send(
    HttpRequest request) {
  // shared_from_this needs a shared_ptr to own the client already, which from_config ensures.
  return run_send(shared_from_this(), *settings_, std::move(request));
}

runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>>
DefaultHttpClient::send_streaming(HttpRequest request) {
  return run_send_streaming(shared_from_this(), *settings_, std::move(request));
}

}  // namespace vornek::llm
