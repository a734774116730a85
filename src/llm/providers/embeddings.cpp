#include "llm/providers/embeddings.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/debug_quote.hpp"
#include "common/secret_string.hpp"
#include "llm/api_keys.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/status_rule.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "llm/wire/openai.hpp"

namespace vornek::llm {

namespace {

constexpr std::string_view kEmbeddingAuthText = "authentication failed";
constexpr std::string_view kCompatEmbeddingName = "OpenAiCompatEmbeddingModel";

codec::JsonValue embeddings_body(const std::string& model, const std::vector<std::string>& texts) {
  return codec::JsonValue{{"input", texts}, {"model", model}};
}

// The reply of a successful call as the EmbeddingResponse: vectors in "index" order (a stable
// sort, so equal indexes keep the reply's order; gaps and duplicates are the server's business).
template <class Names>
std::expected<EmbeddingResponse, LlmError> read_embedding_reply(
    std::span<const std::uint8_t> body) {
  auto reply = wire::EmbeddingResponse<Names>::from_slice(body);
  if (!reply)
    return std::unexpected(LlmError::completion(
        CompletionError::invalid_response(serialization_error(reply.error()).message())));
  std::stable_sort(reply->data.begin(), reply->data.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  EmbeddingResponse out;
  out.embeddings.reserve(reply->data.size());
  for (auto& entry : reply->data) out.embeddings.push_back(std::move(entry.embedding));
  out.model = std::move(reply->model);
  if (reply->usage) out.usage = reply->usage->token_usage();
  return out;
}

// One call: send, map a failing status (errors named `provider`, the URL as endpoint), read.
template <class Names>
runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> run_embedding_call(
    std::shared_ptr<HttpClient> transport, HttpRequest request, std::string provider) {
  std::string endpoint = request.url;
  std::expected<HttpResponse, LlmError> response = co_await transport->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!is_success_status(response->status))
    co_return std::unexpected(reply_status_error(std::move(provider), std::move(endpoint),
                                                 *response,
                                                 StatusRule{.auth_text = kEmbeddingAuthText}));
  co_return read_embedding_reply<Names>(response->body);
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> openai_embedding_call(
    std::shared_ptr<const OpenAiEmbeddingModel> self, std::vector<std::string> texts) {
  auto request = self->embeddings_request(texts);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::expected<EmbeddingResponse, LlmError> response =
      co_await run_embedding_call<wire::OaiEmbeddingNames>(
          self->http_client(), std::move(*request),
          std::string(OpenAiEmbeddingModel::kProviderName));
  co_return response;
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> compat_embedding_call(
    std::shared_ptr<const OpenAiCompatEmbeddingModel> self, std::vector<std::string> texts) {
  auto request = self->embeddings_request(texts);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::expected<EmbeddingResponse, LlmError> response =
      co_await run_embedding_call<wire::OaiCompatEmbeddingNames>(
          self->http_client(), std::move(*request), self->config().provider_name);
  co_return response;
}

struct EmbeddingVendor {
  std::string_view name;
  std::string_view base_url;
  std::string_view model;
  std::size_t dimensions;
};

constexpr std::array<EmbeddingVendor, 3> kEmbeddingVendors{{
    {"together", vendor_endpoints::kTogether, "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", vendor_endpoints::kCohere, "embed-v4.0", 1024},
    {"fireworks", vendor_endpoints::kFireworks, "nomic-ai/nomic-embed-text-v1.5", 768},
}};

}  // namespace

OpenAiEmbeddingModel::OpenAiEmbeddingModel(std::string api_key, std::string base_url,
                                           std::string model, std::size_t dimensions,
                                           std::shared_ptr<HttpClient> transport)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      dimensions_(dimensions),
      transport_(provider_transport(std::move(transport))) {}

std::expected<HttpRequest, LlmError> OpenAiEmbeddingModel::embeddings_request(
    const std::vector<std::string>& texts) const {
  HttpRequest request{.method = HttpMethod::Post, .url = base_url_ + "/embeddings"};
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return std::move(request).with_json_body(embeddings_body(model_, texts));
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> OpenAiEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return openai_embedding_call(shared_from_this(), std::move(texts));
}

std::expected<std::shared_ptr<OpenAiCompatEmbeddingModel>, LlmError>
OpenAiCompatEmbeddingModel::for_provider(std::string_view name, ProviderOptions options,
                                         std::shared_ptr<HttpClient> transport) {
  const auto vendor = std::find_if(kEmbeddingVendors.begin(), kEmbeddingVendors.end(),
                                   [&](const EmbeddingVendor& v) { return v.name == name; });
  if (vendor == kEmbeddingVendors.end())
    return std::unexpected(
        LlmError::unsupported("unknown embedding provider: " + std::string(name)));
  auto key = resolve_api_key(vendor->name, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  std::string model = options.model.value_or(std::string(vendor->model));
  OpenAiCompatConfig config{
      .provider_name = std::string(vendor->name),
      .base_url = options.base_url.value_or(vendor_endpoints::base_url_of(vendor->name, vendor->base_url)),
      .api_key = std::move(*key),
      .default_model = model,
      .extra_headers = {},
      .query_params = {},
      .auth_method = {},
  };
  return std::make_shared<OpenAiCompatEmbeddingModel>(std::move(config), std::move(model),
                                                      vendor->dimensions, std::move(transport));
}

OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                                       std::size_t dimensions,
                                                       std::shared_ptr<HttpClient> transport)
    : config_(std::move(config)),
      model_(std::move(model)),
      dimensions_(dimensions),
      transport_(provider_transport(std::move(transport))) {}

std::expected<HttpRequest, LlmError> OpenAiCompatEmbeddingModel::embeddings_request(
    const std::vector<std::string>& texts) const {
  auto request = HttpRequest{.method = HttpMethod::Post, .url = config_.base_url + "/embeddings"}
                     .with_json_body(embeddings_body(model_, texts));
  if (!request) return request;
  HttpRequest with_key = OpenAiCompatProvider::auth_headers(std::move(*request), config_);
  // The key, a custom header name and the extras come from configuration: a line break in one
  // would smuggle a header line in, or a transport would refuse it quoting what it saw.
  if (auto refused = header_injection_text(with_key.headers, kCompatEmbeddingName))
    return std::unexpected(LlmError::request(std::move(*refused)));
  return with_key;
}

std::string OpenAiCompatEmbeddingModel::debug_string(common::DebugLayout layout) const {
  return common::DebugStruct(kCompatEmbeddingName)
      .field("provider_name", common::debug_quote(config_.provider_name))
      .field("base_url", common::debug_quote(config_.base_url))
      .field("api_key", common::debug_quote(common::SecretString::redacted()))
      .field("model", common::debug_quote(model_))
      .field("dimensions", std::to_string(dimensions_))
      .finish_non_exhaustive(layout);
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> OpenAiCompatEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return compat_embedding_call(shared_from_this(), std::move(texts));
}

}  // namespace vornek::llm
