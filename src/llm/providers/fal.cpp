/*
 * Sends chat completions, chat streams and embeddings to fal.ai and turns the replies into the
 * engine's response types. FalProvider::create fixes the route and, with it, the transport: a
 * prompt route stores a queue poll interval, an OpenAI-compatible one leaves it empty, and a
 * completion picks queue job or direct POST by that field alone. Streams go to the direct host
 * whatever the route, and embeddings run as queue jobs. The public complete, stream and embed hand
 * shared_from_this() to a coroutine in the unnamed namespace, so a shared_ptr must own the object,
 * and the coroutine frame then keeps it alive across suspensions.
 */
#include "llm/providers/fal.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "common/debug_quote.hpp"
#include "llm/api_keys.hpp"
#include "llm/completion_error.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/llm_error.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/provider_http_details.hpp"
#include "llm/providers/fal_stream.hpp"
#include "llm/providers/openai_sse.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

using codec::JsonValue;

namespace {

using FalEndpointKind = FalLlmEndpoint::Kind;
using FalSteady = std::chrono::steady_clock;

std::uint64_t fal_elapsed_ms(FalSteady::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(FalSteady::now() - start).count();
  // A negative count would turn into a huge number in the unsigned cast, so it becomes 0. The
  // duration_cast cuts towards zero: 1.9 ms is reported as 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// 401, 429 and the rest, for a reply of the direct-run host.
LlmError fal_direct_status_error(std::string url, const HttpResponse& response) {
  return fal::queue_status_error(std::move(url), response);
}

// The reply JSON and timing of a direct call.
struct FalReplyAndTiming {
  JsonValue reply;
  RequestTiming timing;
};

// One POST and its parsed reply. The caller takes `start` before it resolves the route and builds
// the body, so the reported time covers that work too, not only the exchange.
runtime::Awaitable<std::expected<FalReplyAndTiming, LlmError>> fal_direct_call(
    std::shared_ptr<const FalProvider> self, std::string path, JsonValue body,
    FalSteady::time_point start) {
  std::string url = self->direct_base_url() + "/" + path;
  // The URL is passed as a copy because the status error further down still has to name it.
  auto request = self->direct_request(url, body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending =
      fal::send_bounded(self->http_client(), std::move(*request), fal::kMaxJsonReplyBytes);
  std::expected<HttpResponse, LlmError> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(fal_direct_status_error(std::move(url), *reply));
  std::expected<JsonValue, LlmError> json = parse_json_value(reply->body);
  // A success status with a body that is not JSON counts as an invalid completion response; the
  // parser's message is kept as its text.
  if (!json) {
    co_return std::unexpected(
        LlmError::completion(CompletionError::invalid_response(json.error().message())));
  }
  const std::uint64_t ms = fal_elapsed_ms(start);
  FalReplyAndTiming out;
  out.reply = std::move(*json);
  // A direct call has a single measured span and no separate queue wait, so both fields carry it:
  // 840 ms gives execution 840 and total 840.
  out.timing = RequestTiming{.execution_ms = ms, .total_ms = ms};
  co_return out;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> fal_complete(
    std::shared_ptr<const FalProvider> self, ModelRequest request) {
  // In this function the requested name only labels the span; parsing, the reported model and the
  // price go by self->model_id().
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, fal::kFalTarget, "llm.complete",
                  field("provider", FalProvider::kProviderName), field("model", model));
  const auto start = FalSteady::now();
  const FalLlmRouting routing = self->routing();
  // The route depends on the messages as well as on the configuration. Path, body and reply parser
  // must all use this one value, since each route has its own body and reply shape.
  const FalLlmEndpoint endpoint = fal::resolve_llm_endpoint(routing, request.messages);
  const std::string path(endpoint.path());
  JsonValue body = fal::build_llm_body(routing, request, endpoint);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, fal::kFalTarget, "fal.ai completion request",
                  field("endpoint", path));

  JsonValue reply;
  RequestTiming timing;
  // The transport follows the endpoint configured at creation, not the one resolved above: routing
  // a request by its messages changes the path, never the choice between queue and direct call.
  if (const auto interval = self->queue_poll_interval()) {
    auto running = fal::run_queued(self->queue_access(), path, std::move(body), *interval,
                                   FalProvider::kLlmMaxPolls);
    std::expected<FalQueuedOutput, LlmError> queued = co_await std::move(running);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    // Only the output is moved from, so the timing can still be read from `queued` afterwards.
    reply = std::move(queued->output.get());
    timing = queued->timing;
  } else {
    auto calling = fal_direct_call(self, path, std::move(body), start);
    std::expected<FalReplyAndTiming, LlmError> direct = co_await std::move(calling);
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    reply = std::move(direct->reply);
    timing = direct->timing;
  }

  std::expected<ModelResponse, LlmError> response =
      fal::parse_chat_response(self->model_id(), endpoint, std::move(reply));
  if (!response) co_return response;
  // Returns before this point leave the span without duration_ms and finish_reason, so a failed
  // call has neither. The test is for presence, not for a non-zero value: a total of 0 ms is
  // recorded as 0.
  span.record("duration_ms", timing.total_ms ? *timing.total_ms : fal_elapsed_ms(start));
  if (response->finish_reason) span.record("finish_reason", *response->finish_reason);
  // The provider's model is the one that answered and is priced, whatever the request named.
  response->model = self->model_id();
  // Any cost set by the parser is dropped, so a cost is present only when the reply has usage and
  // the registry knows the model.
  response->cost.reset();
  if (response->usage) {
    if (auto pricing = lookup_pricing(self->model_id())) {
      // Prices are per million tokens. With 1,000 prompt tokens at 3.0 and 500 completion tokens
      // at 15.0 this is (3,000 + 7,500) / 1,000,000 = 0.0105.
      response->cost =
          (static_cast<double>(response->usage->prompt_tokens) * pricing->input_per_million +
           static_cast<double>(response->usage->completion_tokens) * pricing->output_per_million) /
          1'000'000.0;
    }
  }
  response->timing = timing;
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> fal_stream(
    std::shared_ptr<const FalProvider> self, ModelRequest request) {
  const std::string model = request.model.value_or(self->model_id());
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, fal::kFalTarget, "llm.stream",
                  field("provider", FalProvider::kProviderName), field("model", model));
  const FalLlmRouting routing = self->routing();
  const FalLlmEndpoint endpoint = fal::resolve_llm_endpoint(routing, request.messages);
  const bool inline_sse = endpoint.is_openai_compatible();
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, fal::kFalTarget, "fal.ai streaming request",
                  field("endpoint", std::string(endpoint.path())),
                  field("strategy", inline_sse ? "SseInline" : "StreamSuffix"));
  std::string url = self->direct_base_url() + "/" + std::string(endpoint.path());
  JsonValue body;
  // The two families ask for a stream in different ways. An OpenAI-compatible route keeps its URL
  // and sets a flag in a chat body; the others send the same body as a completion and get
  // "/stream" appended to the path. The reader chosen at the end must match this choice.
  if (inline_sse) {
    body = fal::build_chat_body(routing, request);
    body["stream"] = true;
  } else {
    body = fal::build_llm_body(routing, request, endpoint);
    url += "/stream";
  }
  auto built = self->direct_request(url, body);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<HttpClient> http = self->http_client();
  auto sending = http->send_streaming(std::move(*built));
  std::expected<HttpStreamingResponse, LlmError> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The status is checked before a stream object exists, so a refused request fails in stream()
  // itself and not at the first read. 401 and 429 get their own error kinds, the latter with the
  // retry delay from the headers; the reply body is not read.
  if (!is_success_status(sent->status)) {
    if (sent->status == 401) co_return std::unexpected(LlmError::auth("authentication failed"));
    if (sent->status == 429)
      co_return std::unexpected(LlmError::rate_limited(parse_retry_after_ms(sent->headers)));
    co_return std::unexpected(ProviderHttpDetails::from_status(
        std::string(FalProvider::kProviderName), std::move(url), sent->status, sent->headers));
  }
  // The stream takes over the response body. No duration or finish reason is recorded on the span,
  // as neither is known before the stream has been read.
  if (inline_sse) co_return std::make_unique<OpenAiSseStream>(std::move(sent->body));
  co_return std::make_unique<FalAnyLlmStream>(std::move(sent->body));
}

// Reads a count strictly: 12 is accepted, while -1, 12.5, the string "12" and a missing key all
// give none.
std::optional<std::uint32_t> fal_token_count(const JsonValue& usage, const char* key) {
  auto found = usage.find(key);
  if (found == usage.end()) return std::nullopt;
  if (found->is_number_unsigned()) return static_cast<std::uint32_t>(found->get<std::uint64_t>());
  // nlohmann::json stores parsed non-negative integers as unsigned, so this branch serves values
  // held as signed, such as a document built in code from an int.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(found->get<std::int64_t>());
  return std::nullopt;
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> fal_embed(
    std::shared_ptr<const FalEmbeddingModel> self, std::vector<std::string> texts) {
  // nlohmann::json reads a list of pairs that each start with a string as an object, so this is
  // {"model": ..., "input": [...]} and not a nested array.
  JsonValue body = {{"model", self->model_id()}, {"input", std::move(texts)}};
  // access() returns a reference into the model, which `self` keeps alive while the job is polled.
  auto running = fal::run_queued(self->access(), std::string(FalEmbeddingModel::kEmbeddingRoute),
                                 std::move(body), self->poll_interval(), FalProvider::kLlmMaxPolls);
  std::expected<FalQueuedOutput, LlmError> queued = co_await std::move(running);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return FalEmbeddingModel::read_reply(self->model_id(), queued->output.get());
}

}  // namespace

std::expected<std::shared_ptr<FalProvider>, LlmError> FalProvider::create(
    FalOptions options, std::shared_ptr<HttpClient> transport) {
  // The key comes first: without one, create returns before a transport is set up.
  auto key = resolve_api_key(kProviderName, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  Fields fields;
  fields.api_key = common::SecretString(std::move(*key));
  fields.http = provider_transport(std::move(transport));
  // An explicit base URL wins. The argument of value_or is evaluated either way, so the vendor
  // lookup runs even when its result is not used.
  fields.queue_base_url =
      options.base_url.value_or(vendor_endpoints::base_url_of("fal-queue", fal::kQueueBaseUrl));
  // This option is a plain string with a default, so equality with the default stands for "not
  // set". Passing the default explicitly therefore still goes through the vendor lookup.
  fields.direct_base_url = options.direct_base_url == fal::kDirectBaseUrl
                               ? vendor_endpoints::base_url_of("fal-direct", fal::kDirectBaseUrl)
                               : std::move(options.direct_base_url);
  fields.model = options.model.value_or(std::string(kDefaultModel));
  fields.poll_interval = options.poll_interval;
  fields.auto_route_modality = options.auto_route_modality;
  if (options.endpoint) {
    fields.endpoint = FalLlmEndpoint{.kind = *options.endpoint};
    if (!fields.endpoint.is_openai_compatible()) {
      // Only the two prompt routes are configured; their media forms are chosen per request.
      if (fields.endpoint.kind != FalEndpointKind::OpenRouter)
        fields.endpoint.kind = FalEndpointKind::AnyLlm;
      // Reached for prompt routes only: with an explicit OpenAI-compatible endpoint the enterprise
      // option changes nothing.
      fields.endpoint.enterprise = options.enterprise;
    }
  } else if (options.enterprise) {
    fields.endpoint = promote_enterprise_endpoint(fields.endpoint);
  }
  // Must follow the endpoint choice above, because promotion can turn the chat route into a prompt
  // route and so move completions from the direct host to the queue.
  if (!fields.endpoint.is_openai_compatible()) fields.queue_poll_interval = options.poll_interval;
  return std::make_shared<FalProvider>(std::move(fields));
}

FalLlmEndpoint FalProvider::promote_enterprise_endpoint(FalLlmEndpoint endpoint) {
  switch (endpoint.kind) {
    case FalEndpointKind::OpenAiChat:
    case FalEndpointKind::OpenAiResponses:
      VORNEK_EVENT(telemetry::Level::Warn, fal::kFalTarget,
                   "fal: OpenAI-compat endpoints have no enterprise variant; promoting to "
                   "AnyLlm{enterprise:true}, body format will switch to prompt+system_prompt");
      // A fresh value replaces the endpoint, since the kind itself changes and not just the flag.
      return FalLlmEndpoint{.kind = FalEndpointKind::AnyLlm, .enterprise = true};
    case FalEndpointKind::OpenAiEmbeddings:
      return endpoint;
    // The remaining kinds keep their route and only gain the flag.
    default:
      endpoint.enterprise = true;
      return endpoint;
  }
}

std::expected<HttpRequest, LlmError> FalProvider::direct_request(std::string url,
                                                                 const JsonValue& body) const {
  auto with_body =
      HttpRequest{.method = HttpMethod::Post, .url = std::move(url)}.with_json_body(body);
  if (!with_body) return std::unexpected(std::move(with_body.error()));
  // Both the direct completion and the stream build their request here, so this is the one place
  // where the key joins a direct call.
  return fal::authorized(fields_.api_key, std::move(*with_body));
}

// The provider's chat model and endpoint play no part here.
std::shared_ptr<FalEmbeddingModel> FalProvider::embedding_model() const {
  return std::make_shared<FalEmbeddingModel>(
      queue_access(), std::string(FalEmbeddingModel::kDefaultModel), job_poll_interval());
}

// redacted() takes no argument, so the key is never read for this text. The doubled braces are
// fmt's escape for single ones.
std::string FalProvider::debug_string() const {
  return fmt::format(
      "FalProvider {{ api_key: {}, base_url: {}, direct_base_url: {}, model: {}, endpoint: {}{}, "
      "auto_route_modality: {} }}",
      common::SecretString::redacted(), common::debug_quote(fields_.queue_base_url),
      common::debug_quote(fields_.direct_base_url), common::debug_quote(fields_.model),
      fields_.endpoint.kind_name(), fields_.endpoint.enterprise ? " (enterprise)" : "",
      fields_.auto_route_modality);
}

// This is a plain function, not a coroutine, so shared_from_this() runs at the call, and throws
// std::bad_weak_ptr there if no shared_ptr owns the provider. The caller may drop its own pointer
// before awaiting the result.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> FalProvider::complete(
    ModelRequest request) {
  return fal_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> FalProvider::stream(
    ModelRequest request) {
  return fal_stream(shared_from_this(), std::move(request));
}

std::expected<EmbeddingResponse, LlmError> FalEmbeddingModel::read_reply(std::string model,
                                                                         const JsonValue& reply) {
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  // The order of the tests matters: `data` is dereferenced only once it is known to point at an
  // element. An empty array passes and gives a response without vectors.
  if (!reply.is_object() || data == reply.end() || !data->is_array())
    return std::unexpected(LlmError::serialization("fal embeddings: missing 'data' field"));
  EmbeddingResponse response;
  for (const JsonValue& element : *data) {
    std::vector<float> vector;
    if (element.is_object()) {
      auto embedding = element.find("embedding");
      if (embedding != element.end() && embedding->is_array()) {
        for (const JsonValue& number : *embedding)
          if (number.is_number()) vector.push_back(static_cast<float>(number.get<double>()));
      }
    }
    // The push stands outside the checks so that positions hold: three elements with a null in the
    // middle give three entries, the second one empty.
    response.embeddings.push_back(std::move(vector));
  }
  const auto usage = reply.find("usage");
  if (usage != reply.end() && usage->is_object()) {
    const auto prompt = fal_token_count(*usage, "prompt_tokens");
    const auto total = fal_token_count(*usage, "total_tokens");
    // One count alone is not enough: a usage of only prompt_tokens 12 leaves the response without
    // usage.
    if (prompt && total)
      response.usage = TokenUsage{.prompt_tokens = *prompt, .total_tokens = *total};
  }
  // The name is the caller's; a "model" value in the reply is not looked at.
  response.model = std::move(model);
  return response;
}

std::string FalEmbeddingModel::debug_string() const {
  return fmt::format("FalEmbeddingModel {{ api_key: {}, base_url: {}, model: {}, dimensions: {} }}",
                     common::SecretString::redacted(), common::debug_quote(access_.queue_base_url),
                     common::debug_quote(model_), kDimensions);
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> FalEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return fal_embed(shared_from_this(), std::move(texts));
}

}  // namespace vornek::llm
