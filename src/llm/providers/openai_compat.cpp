/*
 * Binds the shared chat exchange to one configured server. complete and stream pass
 * shared_from_this to a free coroutine, which keeps the provider and its configuration alive while
 * the exchange is suspended; the provider must therefore be owned by a shared_ptr. Both coroutines
 * take the same steps in the same order: open the span, note the start, build the body, build the
 * request with its key, then hand a ChatCall to the shared run functions. Calls read the
 * configuration and do not change it.
 */
#include "llm/providers/openai_compat.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

#include "common/overloaded.hpp"
#include "llm/http/http_client.hpp"
#include "llm/providers/openai_chat.hpp"
#include "llm/providers/provider_transport.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

// A raw tool result written for OpenAiCompat is sent as it is; one written for another provider,
// OpenAi included, is replaced by the result's data.
constexpr ChatBodyFlavor kCompatBody{.max_tokens_key = "max_tokens",
                                     .tool_results_for = ProviderId::OpenAiCompat};
constexpr std::string_view kCompatAuthText = "authentication failed";

// The call's request: the JSON body (which adds Content-Type), then the key and the extras.
std::expected<HttpRequest, LlmError> compat_request(const OpenAiCompatConfig& config,
                                                    const codec::JsonValue& body) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  // Joined as it stands, so the base must have no trailing slash: one ending in /v1 gives
  // /v1/chat/completions, one ending in /v1/ would give a double slash.
  request.url = config.base_url + "/chat/completions";
  auto with_body = std::move(request).with_json_body(body);
  // A body that cannot be attached ends the call here, before the key is copied into a header.
  if (!with_body) return with_body;
  return OpenAiCompatProvider::auth_headers(std::move(*with_body), config);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> compat_complete(
    std::shared_ptr<const OpenAiCompatProvider> self, ModelRequest request) {
  // The reference stays valid across the await because `self`, held in this frame, shares
  // ownership of the provider.
  const OpenAiCompatConfig& config = self->config();
  // The same choice as build_chat_body makes, repeated because the span is opened before the body
  // exists. With the default "m1", a request naming "m2" gives "m2" in both.
  const std::string model = request.model.value_or(config.default_model);
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, OpenAiCompatProvider::kTarget,
                                     "llm.complete", field("provider", config.provider_name),
                                     field("model", model));
  // Taken before the body is built, so duration_ms includes that work as well as the exchange.
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body =
      OpenAiCompatProvider::build_request_body(config.default_model, request, false);
  // get_ref borrows the string and would throw on another type; build_chat_body always stores a
  // string under "model".
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, OpenAiCompatProvider::kTarget,
                  "OpenAI-compat completion request", field("provider", config.provider_name),
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = compat_request(config, body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Built before the await: g++ 12 mishandles aggregates with strings built inside one.
  ChatCall chat_call{self->http_client(), std::move(*built), config.provider_name,
               std::string(kCompatAuthText), std::move(span), start};
  // The ChatCall has taken over the request and the span, so neither `built` nor `span` may be
  // used from here on.
  auto exchange = run_chat_complete(std::move(chat_call), ChatReplyFlavor{.keep_extras = true});
  std::expected<ModelResponse, LlmError> response = co_await std::move(exchange);
  co_return response;
}

// The same steps as compat_complete with "stream" set to true in the body. No ChatReplyFlavor is
// passed, since there is no whole reply to read here.
runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> compat_stream(
    std::shared_ptr<const OpenAiCompatProvider> self, ModelRequest request) {
  const OpenAiCompatConfig& config = self->config();
  const std::string model = request.model.value_or(config.default_model);
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, OpenAiCompatProvider::kTarget, "llm.stream",
                  field("provider", config.provider_name), field("model", model));
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body =
      OpenAiCompatProvider::build_request_body(config.default_model, request, true);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, OpenAiCompatProvider::kTarget,
                  "OpenAI-compat streaming request", field("provider", config.provider_name),
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = compat_request(config, body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Built before the await: g++ 12 mishandles aggregates with strings built inside one.
  ChatCall chat_call{self->http_client(), std::move(*built), config.provider_name,
               std::string(kCompatAuthText), std::move(span), start};
  auto exchange = run_chat_stream(std::move(chat_call));
  // The stream is made from the response body alone, so this frame's hold on the provider can end
  // before the caller has read the events.
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(exchange);
  co_return stream;
}

}  // namespace

std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::create(
    OpenAiCompatConfig config, std::shared_ptr<HttpClient> transport) {
  // make_shared is what lets shared_from_this work later; on a provider that no shared_ptr owns,
  // complete and stream would throw std::bad_weak_ptr.
  return std::make_shared<OpenAiCompatProvider>(std::move(config),
                                                provider_transport(std::move(transport)));
}

codec::JsonValue OpenAiCompatProvider::build_request_body(std::string_view default_model,
                                                          const ModelRequest& request,
                                                          bool stream) {
  return build_chat_body(default_model, request, stream, kCompatBody);
}

HttpRequest OpenAiCompatProvider::auth_headers(HttpRequest request,
                                               const OpenAiCompatConfig& config) {
  // Exactly one branch runs, so one authentication header is added: CustomHeader with the name
  // "x-key" and the key "k" gives "x-key: k". There is no catch-all branch, so a new alternative
  // in AuthMethod does not compile until it is handled here.
  std::visit(common::Overloaded{
                 [&](const AuthMethod::Bearer&) {
                   request.headers.emplace_back("Authorization", "Bearer " + config.api_key);
                 },
                 [&](const AuthMethod::CustomHeader& custom) {
                   request.headers.emplace_back(custom.name, config.api_key);
                 },
                 [&](const AuthMethod::AzureApiKey&) {
                   request.headers.emplace_back("api-key", config.api_key);
                 },
                 [&](const AuthMethod::KeyPrefix&) {
                   request.headers.emplace_back("Authorization", "Key " + config.api_key);
                 },
             },
             config.auth_method.value);
  // Appended and not merged: an extra header with the name of one already there becomes a second
  // entry.
  for (const auto& header : config.extra_headers) request.headers.push_back(header);
  // The pairs go into the request's own list; its url is left as compat_request built it.
  for (const auto& pair : config.query_params) request.query_params.push_back(pair);
  return request;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> OpenAiCompatProvider::complete(
    ModelRequest request) {
  // This function is no coroutine itself, so the provider is held from the moment of the call and
  // not from the first resume.
  return compat_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
OpenAiCompatProvider::stream(ModelRequest request) {
  return compat_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
