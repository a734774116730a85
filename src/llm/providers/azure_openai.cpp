/*
 * Sends chat completions to an Azure OpenAI deployment. create checks the inputs and builds a
 * shared provider whose URL is fixed from then on. Both complete and stream hand a reference to
 * the provider to a free coroutine, which lets azure_call open the span and build the request,
 * then passes the resulting ChatCall to the shared chat transport. A one-shot reply has its cost
 * worked out again before it is returned; a stream is handed on as it was opened.
 */
#include "llm/providers/azure_openai.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

#include "common/percent_encoding.hpp"
#include "llm/api_keys.hpp"
#include "llm/http/curl_request.hpp"
#include "llm/http/http_client.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/host_label.hpp"
#include "llm/providers/openai_chat.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

constexpr ChatBodyFlavor kAzureBody{.max_tokens_key = "max_completion_tokens",
                                    .tool_results_for = ProviderId::Azure};
constexpr std::string_view kAzureAuthText = "authentication failed";

// The deployment names the model on the wire; the request's model only names it in the span.
std::string azure_span_model(const AzureOpenAiProvider& self, const ModelRequest& request) {
  // A request that names no model shows the deployment name in the span instead.
  return request.model.value_or(self.model_id());
}

// Each product is divided before the sum, as this provider's prices are reckoned.
void azure_reprice(ModelResponse& response) {
  // Without token counts there is nothing to reckon from, so the response keeps whatever cost it
  // came with.
  if (!response.usage) return;
  auto pricing = lookup_pricing(response.model);
  // The lookup uses the model named in the reply, not the deployment. With no known price the cost
  // is cleared, so a figure set earlier cannot pass for this provider's own.
  if (!pricing) {
    response.cost.reset();
    return;
  }
  // Prices are per million tokens: 1,000 prompt tokens at 2.50 and 500 completion tokens at 10.00
  // give 0.0025 + 0.005 = 0.0075. Adding the products before dividing could change the last digits
  // of the floating-point result.
  response.cost = response.usage->prompt_tokens * pricing->input_per_million / 1'000'000.0 +
                  response.usage->completion_tokens * pricing->output_per_million / 1'000'000.0;
}

// The span of a call, and its debug event in it. Each has its own call site: span names and
// event messages are constants of their call site.
telemetry::Span azure_span(const AzureOpenAiProvider& self, const ModelRequest& request,
                           bool stream) {
  const std::string model = azure_span_model(self, request);
  const std::string deployment = self.model_id();
  constexpr const char* target = AzureOpenAiProvider::kTarget;
  constexpr std::string_view provider = AzureOpenAiProvider::kProviderName;
  if (stream) {
    telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, target, "llm.stream",
                                       field("provider", provider), field("model", model));
    VORNEK_EVENT_IN(span, telemetry::Level::Debug, target, "Azure OpenAI streaming request",
                    field("deployment", deployment));
    return span;
  }
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, target, "llm.complete",
                                     field("provider", provider), field("model", model));
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, target, "Azure OpenAI completion request",
                  field("deployment", deployment));
  return span;
}

// One call, ready to send: its span opened and its request built.
std::expected<ChatCall, LlmError> azure_call(const AzureOpenAiProvider& self,
                                             const ModelRequest& request, bool stream) {
  // Opened before the request is built, so a failed build still leaves a span with its debug
  // event.
  telemetry::Span span = azure_span(self, request, stream);
  // Taken before the body is built, so a duration measured from it includes that work.
  const auto start = std::chrono::steady_clock::now();
  auto built = self.build_http_request(AzureOpenAiProvider::build_request_body(request, stream));
  if (!built) return std::unexpected(std::move(built.error()));
  // The call owns all it needs: the built request, the span, its own copies of the texts and a
  // share of the transport.
  return ChatCall{self.http_client(),
                  std::move(*built),
                  std::string(AzureOpenAiProvider::kProviderName),
                  std::string(kAzureAuthText),
                  std::move(span),
                  start};
}

// self and request are taken by value so that they live in the coroutine frame. A reference could
// dangle once the caller has gone on while the exchange is suspended.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> azure_complete(
    std::shared_ptr<const AzureOpenAiProvider> self, ModelRequest request) {
  std::expected<ChatCall, LlmError> call = azure_call(*self, request, false);
  // A request that cannot be built ends the call here, before anything is sent.
  if (!call) co_return std::unexpected(std::move(call.error()));
  // Named before the await: see runtime/blocking.hpp on g++ 12 and temporaries in co_await.
  auto exchange = run_chat_complete(std::move(*call), ChatReplyFlavor{.keep_extras = false});
  std::expected<ModelResponse, LlmError> response = co_await std::move(exchange);
  // Runs on success only, and after the whole reply is in, because it needs the token counts and
  // the model name from it.
  if (response) azure_reprice(*response);
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> azure_stream(
    std::shared_ptr<const AzureOpenAiProvider> self, ModelRequest request) {
  std::expected<ChatCall, LlmError> call = azure_call(*self, request, true);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // This result covers only the opening of the stream; later failures arrive as items of the
  // stream itself. No repricing takes place on this path.
  auto exchange = run_chat_stream(std::move(*call));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(exchange);
  co_return stream;
}

}  // namespace

std::expected<std::shared_ptr<AzureOpenAiProvider>, LlmError> AzureOpenAiProvider::create(
    AzureOptions options, std::shared_ptr<HttpClient> transport) {
  // The key is resolved before the name is checked, so when both are wrong the caller sees the key
  // error.
  auto key = resolve_api_key(kProviderName, std::move(options.options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  // Must pass before the provider is built, because the constructor puts the name into the host
  // part of the URL without escaping it.
  if (!is_host_label_text(options.resource_name))
    return std::unexpected(
        LlmError::invalid_input("Azure resource name may only hold ASCII letters, digits and '-'"));
  std::string api_version =
      options.api_version ? std::move(*options.api_version) : std::string(kDefaultApiVersion);
  // The provider has to be owned by a shared_ptr, since complete and stream call shared_from_this,
  // which throws std::bad_weak_ptr on an object that has no such owner.
  return std::make_shared<AzureOpenAiProvider>(
      CheckedKey{}, std::move(*key), std::move(options.resource_name),
      std::move(options.deployment_name), std::move(api_version),
      provider_transport(std::move(transport)));
}

// endpoint_ is built from the members, not from the parameters, which have been moved from by
// then. This relies on endpoint_ being declared after the three strings it reads: members are
// initialized in declaration order, whatever the order of this list.
AzureOpenAiProvider::AzureOpenAiProvider(CheckedKey, std::string api_key, std::string resource_name,
                                         std::string deployment_name, std::string api_version,
                                         std::shared_ptr<HttpClient> transport)
    : api_key_(std::move(api_key)),
      resource_name_(std::move(resource_name)),
      deployment_name_(std::move(deployment_name)),
      api_version_(std::move(api_version)),
      endpoint_(endpoint_url(resource_name_, deployment_name_, api_version_)),
      transport_(std::move(transport)) {}

std::string AzureOpenAiProvider::endpoint_url(std::string_view resource_name,
                                              std::string_view deployment_name,
                                              std::string_view api_version) {
  std::string url;
  // A replaced base URL stands in for scheme and host, so the resource name goes unused. The path
  // and query below are appended to it directly.
  if (auto replaced = vendor_endpoints::replaced_base_url("azure")) {
    url = std::move(*replaced);
  } else {
    url.append("https://").append(resource_name).append(vendor_endpoints::kAzureHostSuffix);
  }
  // The two values are escaped by different rules: a deployment "a/b" becomes "a%2Fb" and stays
  // one path segment, and a version "x&y" becomes "x%26y" and stays one query value.
  url.append("/openai/deployments/")
      .append(common::percent_encode_segment(deployment_name))
      .append("/chat/completions?api-version=")
      .append(form_urlencode(api_version));
  return url;
}

codec::JsonValue AzureOpenAiProvider::build_request_body(const ModelRequest& request, bool stream) {
  // The shared chat body, less what this service does not take: the deployment is the model,
  // and output modalities, image and audio settings have no place here.
  codec::JsonValue body = build_chat_body("", request, stream, kAzureBody);
  // Erasing a key that the body does not have does nothing, so settings absent from the request
  // need no check.
  for (const char* key : {"model", "modalities", "image_config", "audio"}) body.erase(key);
  return body;
}

std::expected<HttpRequest, LlmError> AzureOpenAiProvider::build_http_request(
    const codec::JsonValue& body) const {
  HttpRequest request{.method = HttpMethod::Post, .url = endpoint_};
  request.headers.emplace_back("api-key", api_key_);
  return std::move(request).with_json_body(body);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> AzureOpenAiProvider::complete(
    ModelRequest request) {
  // Passes a shared reference on, so the provider outlives the call even if the caller lets go of
  // it meanwhile.
  return azure_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
AzureOpenAiProvider::stream(ModelRequest request) {
  return azure_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
