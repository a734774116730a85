/*
 * Sends chat requests to OpenAI's chat completions endpoint and hands back either one whole reply
 * or a stream of items. Both paths run alike: open a span, build the JSON body, wrap it in an
 * authorized HTTP request, then leave the exchange to the shared chat runner. They differ in the
 * body's stream flag, the runner called and the telemetry names. The provider is only read during
 * a call.
 */
#include "llm/providers/openai.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

#include "llm/api_keys.hpp"
#include "llm/http/http_client.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "llm/providers/openai_chat.hpp"
#include "llm/providers/provider_transport.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

// Used for whole and streamed requests alike, so the two bodies differ only where build_chat_body
// looks at `stream`.
constexpr ChatBodyFlavor kOpenAiBody{.max_tokens_key = "max_completion_tokens",
                                     .tool_results_for = ProviderId::OpenAi};
constexpr std::string_view kOpenAiAuthText = "authentication failed";

// A free coroutine that takes the provider by shared pointer and the request by value, so its
// frame owns both. A member coroutine would keep only `this`, which dangles if the caller drops
// the last reference while the call is suspended.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> openai_complete(
    std::shared_ptr<const OpenAiProvider> self, ModelRequest request) {
  // The request's own model wins over the provider's: with "a" in the request and "b" as the
  // default, the span says "a".
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, OpenAiProvider::kTarget, "llm.complete",
                  field("provider", OpenAiProvider::kProviderName), field("model", model));
  // Taken before the body is built, so a duration measured from it includes that work.
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body = OpenAiProvider::build_request_body(self->model_id(), request, false);
  // Relies on the body holding "model" as a string: on a const JSON value a missing key is
  // undefined behaviour, and get_ref throws for another type.
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, OpenAiProvider::kTarget,
                  "OpenAI completion request",
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = self->chat_request(body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Built before the await: g++ 12 mishandles aggregates with strings built inside one.
  ChatCall chat_call{self->http_client(), std::move(*built), std::string(OpenAiProvider::kProviderName),
               std::string(kOpenAiAuthText), std::move(span), start};
  // The span has moved into `chat_call`, so events meant for it must be logged before this point.
  auto exchange = run_chat_complete(std::move(chat_call), ChatReplyFlavor{.keep_extras = false});
  std::expected<ModelResponse, LlmError> response = co_await std::move(exchange);
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> openai_stream(
    std::shared_ptr<const OpenAiProvider> self, ModelRequest request) {
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, OpenAiProvider::kTarget, "llm.stream",
                  field("provider", OpenAiProvider::kProviderName), field("model", model));
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body = OpenAiProvider::build_request_body(self->model_id(), request, true);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, OpenAiProvider::kTarget,
                  "OpenAI streaming request",
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = self->chat_request(body);
  // Returning here means nothing has been sent.
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Built before the await: g++ 12 mishandles aggregates with strings built inside one.
  ChatCall chat_call{self->http_client(), std::move(*built), std::string(OpenAiProvider::kProviderName),
               std::string(kOpenAiAuthText), std::move(span), start};
  // An error in this result means no stream came into being; the caller gets either a stream or an
  // error, not both.
  auto exchange = run_chat_stream(std::move(chat_call));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(exchange);
  co_return stream;
}

}  // namespace

std::expected<std::shared_ptr<OpenAiProvider>, LlmError> OpenAiProvider::create(
    ProviderOptions options, std::shared_ptr<HttpClient> transport) {
  // Resolved first, so that a missing key fails the creation before a provider exists.
  auto key = resolve_api_key(kProviderName, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  // Must be a shared object: complete and stream call shared_from_this, which throws when no
  // shared_ptr owns the provider.
  return std::make_shared<OpenAiProvider>(
      std::move(*key), options.base_url.value_or(vendor_endpoints::base_url_of("openai", kDefaultBaseUrl)),
      options.model.value_or(std::string(kDefaultModel)), provider_transport(std::move(transport)));
}

codec::JsonValue OpenAiProvider::build_request_body(std::string_view default_model,
                                                    const ModelRequest& request, bool stream) {
  return build_chat_body(default_model, request, stream, kOpenAiBody);
}

std::expected<HttpRequest, LlmError> OpenAiProvider::chat_request(
    const codec::JsonValue& body) const {
  HttpRequest request;
  request.method = HttpMethod::Post;
  // Plain concatenation: a base ending in "/v1" gives "/v1/chat/completions", and a slash at its
  // end would be doubled.
  request.url = base_url_ + "/chat/completions";
  // From here on the request carries the key in clear text, so its headers must stay out of logs.
  request.headers.emplace_back("Authorization", "Bearer " + api_key_.expose());
  return std::move(request).with_json_body(body);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> OpenAiProvider::complete(
    ModelRequest request) {
  // Runs at the call itself, not at the first resume, so the provider is already held if the
  // awaitable is awaited later.
  return openai_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
OpenAiProvider::stream(ModelRequest request) {
  return openai_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
