#include "llm/providers/openai_presets.hpp"

#include <asio/awaitable.hpp>

#include "llm/api_keys.hpp"
#include "llm/providers/host_label.hpp"

namespace vornek::llm {

std::shared_ptr<OpenAiCompatProvider> OpenAiCompatPreset::make_inner(
    const OpenAiPresetSpec& spec, std::string base_url, std::string key,
    std::optional<std::string> model, std::shared_ptr<HttpClient> transport) {
  OpenAiCompatConfig config{
      .provider_name = std::string(spec.provider_name),
      .base_url = std::move(base_url),
      .api_key = std::move(key),
      .default_model = model ? std::move(*model) : std::string(spec.default_model),
      .extra_headers = {},
      .query_params = {},
      .auth_method = {AuthMethod::Bearer{}},
      .supports_model_listing = spec.supports_model_listing,
  };
  return OpenAiCompatProvider::create(std::move(config), std::move(transport));
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> OpenAiCompatPreset::complete(
    ModelRequest request) {
  // The wrapped call is itself lazy and keeps the wrapped provider alive: nothing is sent
  // before the caller first awaits it.
  return inner_->complete(std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
OpenAiCompatPreset::stream(ModelRequest request) {
  return inner_->stream(std::move(request));
}

std::string BedrockProvider::regional_base_url(std::string_view region) {
  if (auto replaced = vendor_endpoints::replaced_base_url("bedrock")) return *replaced + "/v1";
  std::string url(vendor_endpoints::kBedrockHostPrefix);
  url.append(region).append(vendor_endpoints::kBedrockHostSuffix).append("/v1");
  return url;
}

std::expected<std::shared_ptr<BedrockProvider>, LlmError> BedrockProvider::create(
    BedrockOptions options, std::shared_ptr<HttpClient> transport) {
  auto key = resolve_api_key(kSpec.provider_name, std::move(options.options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  // The region becomes a label of the host the key is sent to: a dot, slash, '@' or the like
  // would send it elsewhere.
  if (!is_host_label_text(options.region))
    return std::unexpected(
        LlmError::invalid_input("Bedrock region may only hold ASCII letters, digits and '-'"));
  std::string base_url = regional_base_url(options.region);
  auto inner = make_inner(kSpec, base_url, std::move(*key), std::move(options.options.model),
                          std::move(transport));
  return std::make_shared<BedrockProvider>(std::move(inner), std::move(base_url));
}

}  // namespace vornek::llm
