/*
 * Runs Gemini chat completions, whole or streamed. complete() and stream() hand a shared pointer
 * to the provider to a coroutine, which picks the model, builds the URL and body, has call_request
 * add the key, and sends through the provider's HttpClient. A whole reply is checked for its
 * status and then read into a ModelResponse; a streamed one is checked the same way and its body
 * handed to a GeminiSseStream. Failures come back as LlmError values, and the tracing span gets
 * its figures on success.
 */
#include "llm/providers/gemini.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "llm/api_keys.hpp"
#include "llm/http/http_client.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/completion_span.hpp"
#include "llm/providers/gemini_stream.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/status_rule.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "llm/wire/gemini.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

using codec::JsonValue;

namespace {

// Gemini takes a refused key (403) for what it is: an authentication failure.
constexpr StatusRule kGeminiStatusRule{.auth_text = "authentication failed",
                                       .forbidden_is_auth = true};

LlmError gemini_invalid_response(std::string message) {
  return LlmError::completion(CompletionError::invalid_response(std::move(message)));
}

// The ModelResponse of a whole reply body; only the first candidate counts.
std::expected<ModelResponse, LlmError> gemini_read_reply(std::span<const std::uint8_t> body) {
  // A parse failure keeps the wording of a serialization error but is reported as an invalid
  // response, the same kind as the two checks below.
  auto read = wire::GeminiResponse::from_slice(body);
  if (!read)
    return std::unexpected(
        gemini_invalid_response(LlmError::serialization(read.error().message()).message()));
  // Absent and empty candidates get separate messages; both must be ruled out before front() is
  // called.
  if (!read->candidates)
    return std::unexpected(gemini_invalid_response("no candidates in response"));
  if (read->candidates->empty())
    return std::unexpected(gemini_invalid_response("empty candidates array"));
  wire::GeminiCandidate& candidate = read->candidates->front();

  ModelResponse response;
  // Stays unset when no answer text comes, as in a reply of function calls alone; a part with an
  // empty text sets it to "".
  std::optional<std::string> content;
  std::vector<std::string> thoughts;
  std::optional<std::string> signature;
  if (candidate.content && candidate.content->parts) {
    std::vector<wire::GeminiPart>& parts = *candidate.content->parts;
    // Answer texts are joined without a separator, since they are pieces of one text; thoughts are
    // collected apart and joined by line breaks further down. The strings are moved out of the
    // parts, so a part must not be read again afterwards.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      wire::GeminiPart& part = parts[i];
      if (part.text) {
        if (part.thought)
          thoughts.push_back(std::move(*part.text));
        else {
          if (!content) content.emplace();
          *content += *part.text;
        }
      }
      // Only a thought's signature belongs to the reasoning; the latest one is kept.
      if (part.thought && part.thought_signature) signature = std::move(part.thought_signature);
      // The call's id is made from the index of its part, which keeps ids distinct within one
      // reply: a text at 0 and calls at 1 and 2 give "gemini_call_1" and "gemini_call_2". Missing
      // arguments become null.
      if (part.function_call) {
        response.tool_calls.push_back(
            ToolCall{.id = fmt::format("gemini_call_{}", i),
                     .name = std::move(part.function_call->name),
                     .arguments = std::move(part.function_call->args).value_or(nullptr)});
      }
    }
  }
  response.content = std::move(content);
  // A trace is made when at least one thought had text; a signature without such a text is not
  // passed on.
  if (!thoughts.empty()) {
    std::string text = std::move(thoughts.front());
    for (std::size_t i = 1; i < thoughts.size(); ++i) (text += '\n') += thoughts[i];
    response.reasoning = ReasoningTrace{.text = std::move(text), .signature = std::move(signature)};
  }
  // The search queries belong to the grounding as a whole, so every citation carries the full
  // list. Chunks without a web source give no citation.
  if (candidate.grounding_metadata) {
    const wire::GroundingMetadata& grounding = *candidate.grounding_metadata;
    const JsonValue metadata = {{"web_search_queries", grounding.web_search_queries}};
    for (const wire::GroundingChunk& chunk : grounding.grounding_chunks) {
      if (!chunk.web) continue;
      response.citations.push_back(
          Citation{.url = chunk.web->uri, .title = chunk.web->title, .metadata = metadata});
    }
  }
  // A reply that names no model version is labelled "gemini", and the price lookup below then uses
  // that label.
  response.model = read->model_version.value_or(std::string(GeminiProvider::kProviderName));
  if (read->usage_metadata) {
    const TokenUsage usage = read->usage_metadata->token_usage();
    response.usage = usage;
    // Each product is divided on its own, then the two are added.
    if (auto pricing = lookup_pricing(response.model)) {
      // Prices are per million tokens: 1000 prompt tokens at 0.5 and 2000 completion tokens at 1.5
      // cost 0.0005 + 0.003 = 0.0035. Without usage or a known price the cost stays unset.
      response.cost =
          static_cast<double>(usage.prompt_tokens) * pricing->input_per_million / 1'000'000.0 +
          static_cast<double>(usage.completion_tokens) * pricing->output_per_million / 1'000'000.0;
    }
  }
  response.finish_reason = std::move(candidate.finish_reason);
  return response;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> gemini_complete(
    std::shared_ptr<const GeminiProvider> self, ModelRequest request) {
  // The request's model wins over the provider's default, and the same name goes into the URL, the
  // span and the event.
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, GeminiProvider::kTarget, "llm.complete",
                  field("provider", GeminiProvider::kProviderName), field("model", model));
  // Taken before the body is built, so the recorded time covers building, sending and reading the
  // reply.
  const auto start = std::chrono::steady_clock::now();
  std::string url = self->base_url() + "/models/" + model + ":generateContent";
  const JsonValue body = GeminiProvider::build_request_body(request);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, GeminiProvider::kTarget,
                  "Gemini completion request", field("model", model));
  // The URL is copied here because a status error below still has to name it.
  auto built = self->call_request(url, body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // This copy of the pointer keeps the client alive while the coroutine is suspended.
  std::shared_ptr<HttpClient> transport = self->http_client();
  auto sending = transport->send(std::move(*built));
  std::expected<HttpResponse, LlmError> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Must come before the body is read as a completion: an error reply has another shape and would
  // end up as an invalid response instead of a status error.
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(reply_status_error(std::string(GeminiProvider::kProviderName),
                                                 std::move(url), *sent, kGeminiStatusRule));
  }
  std::expected<ModelResponse, LlmError> response = gemini_read_reply(sent->body);
  if (!response) co_return response;
  record_completion(span, start, *response);
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> gemini_stream(
    std::shared_ptr<const GeminiProvider> self, ModelRequest request) {
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, GeminiProvider::kTarget, "llm.stream",
                  field("provider", GeminiProvider::kProviderName), field("model", model));
  const auto start = std::chrono::steady_clock::now();
  std::string url = self->base_url() + "/models/" + model + ":streamGenerateContent?alt=sse";
  const JsonValue body = GeminiProvider::build_request_body(request);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, GeminiProvider::kTarget,
                  "Gemini streaming request", field("model", model));
  auto built = self->call_request(url, body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<HttpClient> transport = self->http_client();
  auto sending = transport->send_streaming(std::move(*built));
  std::expected<HttpStreamingResponse, LlmError> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Checked before a stream exists, so a refused request fails the call itself rather than turning
  // up as a stream item. The error is built from the status and headers alone.
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(stream_status_error(std::string(GeminiProvider::kProviderName),
                                                  std::move(url), sent->status, sent->headers,
                                                  kGeminiStatusRule));
  }
  // The time until the reply's head arrived, not the length of the stream, which the caller has
  // yet to read.
  span.record("duration_ms", whole_milliseconds_since(start));
  co_return std::make_unique<GeminiSseStream>(std::move(sent->body));
}

}  // namespace

std::expected<std::shared_ptr<GeminiProvider>, LlmError> GeminiProvider::create(
    ProviderOptions options, std::shared_ptr<HttpClient> transport) {
  // A missing key fails here, before a provider or transport is made.
  auto key = resolve_api_key(kProviderName, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<GeminiProvider>(
      common::SecretString(std::move(*key)),
      options.base_url.value_or(vendor_endpoints::base_url_of("gemini", vendor_endpoints::kGemini)),
      options.model.value_or(std::string(kDefaultModel)), provider_transport(std::move(transport)));
}

std::expected<HttpRequest, LlmError> GeminiProvider::build_http_request(
    const common::SecretString& key, std::string url, const JsonValue& body) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.headers.emplace_back("x-goog-api-key", key.expose());
  return std::move(request).with_json_body(body);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> GeminiProvider::complete(
    ModelRequest request) {
  // The coroutine frame owns this pointer, so the provider outlives a call whose caller lets go of
  // it. It requires that a shared_ptr already owns the provider, as create() arranges; otherwise
  // shared_from_this throws std::bad_weak_ptr.
  return gemini_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
GeminiProvider::stream(ModelRequest request) {
  return gemini_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
