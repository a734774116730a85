/*
 * Sends chat completions to the Messages endpoint, one-shot or streamed, and turns the replies
 * into ModelResponse values or an event stream. Both paths open a span, build the JSON body and
 * the HTTP request, send it through the provider's transport and turn a non-success status into an
 * LlmError. They part after that: the one-shot path parses the whole body with read_reply and
 * records the completion, while the streamed path hands the still open body to an
 * AnthropicEventStream. Failures travel as the error side of std::expected through each step.
 */
#include "llm/providers/anthropic.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

#include "common/overloaded.hpp"
#include "llm/api_keys.hpp"
#include "llm/http/http_client.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "llm/providers/anthropic_stream.hpp"
#include "llm/providers/completion_span.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/status_rule.hpp"
#include "llm/wire/anthropic.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

// A 404 of a stream has no body to show; the API's 401 text is not shown either.
constexpr StatusRule kAnthropicStatusRule{.auth_text = "authentication failed",
                                          .stream_not_found = "streaming error"};

// Serves both the request URL and the endpoint named in status errors, so the two cannot differ.
std::string anthropic_endpoint(const AnthropicProvider& provider) {
  return provider.base_url() + "/messages";
}

// A free coroutine that takes `self` and `request` by value: its frame owns both, so they outlive
// every suspension even if the caller drops its provider meanwhile.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> anthropic_complete(
    std::shared_ptr<const AnthropicProvider> self, ModelRequest request) {
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, AnthropicProvider::kTarget, "llm.complete",
                  field("provider", AnthropicProvider::kProviderName), field("model", model));
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body =
      AnthropicProvider::build_request_body(self->model_id(), request, false);
  // get_ref throws unless "model" is a string; build_request_body sets it to one in every case.
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, AnthropicProvider::kTarget,
                  "Anthropic completion request",
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = self->build_http_request(body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<HttpClient> transport = self->http_client();
  auto exchange = transport->send(std::move(*built));
  std::expected<HttpResponse, LlmError> sent = co_await std::move(exchange);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A reply with an error status still arrives as a value in `sent`; the check above catches only
  // exchanges that gave no reply. Without this test an error body would go to read_reply as if it
  // were a completion.
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(reply_status_error(std::string(AnthropicProvider::kProviderName),
                                                 anthropic_endpoint(*self), *sent,
                                                 kAnthropicStatusRule));
  }
  // The view points into sent->body, which stays in this frame until read_reply has copied what it
  // needs.
  std::expected<ModelResponse, LlmError> response = anthropic::read_reply(
      std::string_view(reinterpret_cast<const char*>(sent->body.data()), sent->body.size()));
  if (!response) co_return response;
  // Reached only with a readable reply, so failed calls leave the span without completion data.
  record_completion(span, start, *response);
  co_return response;
}

// Completes once the reply's status and headers are known, not when the stream ends; the caller
// reads the events afterwards from the returned object.
runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> anthropic_stream(
    std::shared_ptr<const AnthropicProvider> self, ModelRequest request) {
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, AnthropicProvider::kTarget, "llm.stream",
                  field("provider", AnthropicProvider::kProviderName), field("model", model));
  const auto start = std::chrono::steady_clock::now();
  const codec::JsonValue body =
      AnthropicProvider::build_request_body(self->model_id(), request, true);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, AnthropicProvider::kTarget,
                  "Anthropic streaming request",
                  field("model", body["model"].get_ref<const std::string&>()));
  auto built = self->build_http_request(body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<HttpClient> transport = self->http_client();
  auto exchange = transport->send_streaming(std::move(*built));
  std::expected<HttpStreamingResponse, LlmError> sent = co_await std::move(exchange);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(stream_status_error(std::string(AnthropicProvider::kProviderName),
                                                  anthropic_endpoint(*self), sent->status,
                                                  sent->headers, kAnthropicStatusRule));
  }
  // Measures the time until the streamed reply was opened; reading the events is not included.
  span.record("duration_ms", whole_milliseconds_since(start));
  co_return std::make_unique<AnthropicEventStream>(std::move(sent->body));
}

}  // namespace

// The key is resolved first, so a missing key returns its error before a transport is chosen. The
// object must be owned by a shared_ptr, as make_shared does here: complete() and stream() call
// shared_from_this(), which throws std::bad_weak_ptr otherwise.
std::expected<std::shared_ptr<AnthropicProvider>, LlmError> AnthropicProvider::create(
    ProviderOptions options, std::shared_ptr<HttpClient> transport) {
  auto key = resolve_api_key(kProviderName, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<AnthropicProvider>(
      std::move(*key), options.base_url.value_or(vendor_endpoints::base_url_of("anthropic", kDefaultBaseUrl)),
      options.model.value_or(std::string(kDefaultModel)), provider_transport(std::move(transport)));
}

std::expected<HttpRequest, LlmError> AnthropicProvider::build_http_request(
    const codec::JsonValue& body) const {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = anthropic_endpoint(*this);
  // From here the request holds the key as plain text, so its headers must stay out of logs.
  request.headers.emplace_back("x-api-key", api_key_.expose());
  request.headers.emplace_back("anthropic-version", std::string(kApiVersion));
  return std::move(request).with_json_body(body);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> AnthropicProvider::complete(
    ModelRequest request) {
  return anthropic_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
AnthropicProvider::stream(ModelRequest request) {
  return anthropic_stream(shared_from_this(), std::move(request));
}

namespace anthropic {

// Parses the body, then moves the pieces out of the parsed reply block by block; text and thinking
// are joined in block order without a separator.
std::expected<ModelResponse, LlmError> read_reply(std::string_view body) {
  auto read = wire::AnthropicResponse::from_slice(body);
  if (!read) {
    return std::unexpected(LlmError::completion(CompletionError::invalid_response(
        LlmError::serialization(read.error().message()).message())));
  }
  ModelResponse response;
  std::optional<std::string> content;
  std::string thinking;
  std::optional<std::string> signature;
  bool redacted = false;
  for (wire::ContentBlock& block : read->content) {
    // There is no catch-all handler, so a new block kind without one here does not compile.
    std::visit(common::Overloaded{
                   [&](wire::ContentBlock::Text& text) {
                     // Tells a reply without text blocks (content stays unset) from one whose text
                     // is empty (content is "").
                     if (!content) content.emplace();
                     *content += text.text;
                   },
                   [&](wire::ContentBlock::ToolUse& use) {
                     response.tool_calls.push_back(ToolCall{.id = std::move(use.id),
                                                            .name = std::move(use.name),
                                                            .arguments = std::move(use.input)});
                   },
                   [&](wire::ContentBlock::Thinking& block_thinking) {
                     thinking += block_thinking.thinking;
                     // A later block without a signature keeps the earlier one.
                     if (block_thinking.signature) signature = std::move(block_thinking.signature);
                   },
                   [&](wire::ContentBlock::RedactedThinking&) { redacted = true; },
               },
               static_cast<wire::ContentBlock::variant&>(block));
  }
  response.content = std::move(content);
  // A signature alone makes no trace: with empty thinking text and no redacted block, reasoning
  // stays unset.
  if (!thinking.empty() || redacted) {
    response.reasoning = ReasoningTrace{
        .text = std::move(thinking), .signature = std::move(signature), .redacted = redacted};
  }
  if (read->usage) {
    TokenUsage usage;
    usage.prompt_tokens = read->usage->input_tokens;
    usage.completion_tokens = read->usage->output_tokens;
    usage.total_tokens = TokenUsage::saturating_add(usage.prompt_tokens, usage.completion_tokens);
    response.usage = usage;
    // Each product is divided on its own, then the two are added.
    if (auto pricing = lookup_pricing(read->model)) {
      // For example, 2,000 prompt tokens at 3 dollars per million and 500 completion tokens at 15
      // give 0.006 + 0.0075 = 0.0135 dollars. completion_cost adds before it divides, so its last
      // digits may differ. The price is that of the model the reply names, not the requested one;
      // without a price the cost stays unset.
      response.cost =
          static_cast<double>(usage.prompt_tokens) * pricing->input_per_million / 1'000'000.0 +
          static_cast<double>(usage.completion_tokens) * pricing->output_per_million / 1'000'000.0;
    }
  }
  // Moved only now because the price lookup above still reads it.
  response.model = std::move(read->model);
  response.finish_reason = std::move(read->stop_reason);
  return response;
}

}  // namespace anthropic

}  // namespace vornek::llm
