#pragma once
// The vendor presets of the OpenAI-compatible provider: ten vendors whose chat APIs speak the
// chat-completions protocol closely enough that a fixed configuration of OpenAiCompatProvider
// serves each. A preset fills in the vendor's name (also the id its key is resolved under), its
// fixed endpoint and default model, sends a bearer key, and hands every call to the compatible
// provider it wraps unchanged, so bodies, headers, status mapping, spans and errors are the
// compatible provider's with the vendor's name.
//
// The options' base URL is accepted and ignored: the vendor endpoint is fixed, and a key
// resolved for a vendor goes only to that vendor's host.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/api_keys.hpp"
#include "llm/completion_model.hpp"
#include "llm/providers/openai_compat.hpp"
#include "llm/providers/provider_options.hpp"
#include "llm/providers/vendor_endpoints.hpp"

namespace vornek::llm {

class HttpClient;

//! What one preset puts into its configuration besides the key and the bearer method.
struct OpenAiPresetSpec {
  std::string_view provider_name;  //!< also the key's provider id
  std::string_view base_url;       //!< no trailing slash
  std::string_view default_model;
  bool supports_model_listing;
};

//! A preset: the compatible provider it wraps, and its own (empty) shared setting.
class OpenAiCompatPreset : public CompletionModel {
 public:
  const OpenAiCompatProvider& inner() const noexcept { return *inner_; }

  std::string model_id() const override { return inner_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  //! The preset's own setting, not the wrapped provider's.
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return inner_->http_client(); }

 protected:
  explicit OpenAiCompatPreset(std::shared_ptr<OpenAiCompatProvider> inner)
      : inner_(std::move(inner)) {}

  //! The wrapped provider of `spec` with the resolved key, the options' model (an empty text
  //! counts as given) and `base_url` (the spec's, or Bedrock's regional one).
  static std::shared_ptr<OpenAiCompatProvider> make_inner(const OpenAiPresetSpec& spec,
                                                          std::string base_url, std::string key,
                                                          std::optional<std::string> model,
                                                          std::shared_ptr<HttpClient> transport);

 private:
  std::shared_ptr<OpenAiCompatProvider> inner_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

// One preset per vendor: `Vendor::kSpec` is its configuration. create resolves the key for the
// provider name (the explicit key unless empty, the key resolvers, then the vendor's environment
// variable) and fails only with that error; a null `transport` builds the provider default one.
template <class Vendor>
class OpenAiVendorPreset final : public OpenAiCompatPreset {
 public:
  static std::expected<std::shared_ptr<OpenAiVendorPreset>, LlmError> create(
      ProviderOptions options, std::shared_ptr<HttpClient> transport = {}) {
    auto key = resolve_api_key(Vendor::kSpec.provider_name, std::move(options.api_key));
    if (!key) return std::unexpected(std::move(key.error()));
    return std::make_shared<OpenAiVendorPreset>(
        make_inner(Vendor::kSpec,
                   vendor_endpoints::base_url_of(Vendor::kSpec.provider_name,
                                                 Vendor::kSpec.base_url),
                   std::move(*key),
                   std::move(options.model), std::move(transport)));
  }
  explicit OpenAiVendorPreset(std::shared_ptr<OpenAiCompatProvider> inner)
      : OpenAiCompatPreset(std::move(inner)) {}
};

struct OpenRouterVendor {
  static constexpr OpenAiPresetSpec kSpec{"openrouter", vendor_endpoints::kOpenRouter,
                                          "openai/gpt-4.1", true};
};
struct PerplexityVendor {
  static constexpr OpenAiPresetSpec kSpec{"perplexity", vendor_endpoints::kPerplexity, "sonar-pro",
                                          false};
};
struct XaiVendor {
  static constexpr OpenAiPresetSpec kSpec{"xai", vendor_endpoints::kXai, "grok-3", true};
};
struct GroqVendor {
  static constexpr OpenAiPresetSpec kSpec{"groq", vendor_endpoints::kGroq,
                                          "llama-3.3-70b-versatile", true};
};
struct CohereVendor {
  static constexpr OpenAiPresetSpec kSpec{"cohere", vendor_endpoints::kCohere, "command-a-08-2025",
                                          false};
};
struct MistralVendor {
  static constexpr OpenAiPresetSpec kSpec{"mistral", vendor_endpoints::kMistral,
                                          "mistral-large-latest", true};
};
struct DeepSeekVendor {
  static constexpr OpenAiPresetSpec kSpec{"deepseek", vendor_endpoints::kDeepSeek, "deepseek-chat",
                                          false};
};
struct TogetherVendor {
  static constexpr OpenAiPresetSpec kSpec{"together", vendor_endpoints::kTogether,
                                          "meta-llama/Llama-3.3-70B-Instruct-Turbo", true};
};
struct FireworksVendor {
  static constexpr OpenAiPresetSpec kSpec{"fireworks", vendor_endpoints::kFireworks,
                                          "accounts/fireworks/models/llama-v3p3-70b-instruct",
                                          true};
};

using OpenRouterProvider = OpenAiVendorPreset<OpenRouterVendor>;
using PerplexityProvider = OpenAiVendorPreset<PerplexityVendor>;
using XaiProvider = OpenAiVendorPreset<XaiVendor>;
using GroqProvider = OpenAiVendorPreset<GroqVendor>;
using CohereProvider = OpenAiVendorPreset<CohereVendor>;
using MistralProvider = OpenAiVendorPreset<MistralVendor>;
using DeepSeekProvider = OpenAiVendorPreset<DeepSeekVendor>;
using TogetherProvider = OpenAiVendorPreset<TogetherVendor>;
using FireworksProvider = OpenAiVendorPreset<FireworksVendor>;

struct BedrockOptions {
  //! The region whose endpoint is called: one DNS label (it becomes one label of the host that
  //! receives the key).
  std::string region;
  ProviderOptions options;
};

//! The compatible endpoint of one region. The key (explicit, resolvers, AWS_ACCESS_KEY_ID) is
//! sent unchanged as a bearer token: it must be a bearer API key of the service, since requests
//! are not signed.
class BedrockProvider final : public OpenAiCompatPreset {
 public:
  //! Its base_url is unused: the region forms the endpoint.
  static constexpr OpenAiPresetSpec kSpec{"bedrock", "",
                                          "anthropic.claude-sonnet-4-5-20250929-v1:0", true};

  //! The key's error first; then LlmError::InvalidInput "Bedrock region may only hold ASCII
  //! letters, digits and '-'" for any other byte in the region.
  static std::expected<std::shared_ptr<BedrockProvider>, LlmError> create(
      BedrockOptions options, std::shared_ptr<HttpClient> transport = {});

  //! "https://" + fixed label + "." + region + "." + fixed domain + "/v1".
  static std::string regional_base_url(std::string_view region);

  BedrockProvider(std::shared_ptr<OpenAiCompatProvider> inner, std::string base_url)
      : OpenAiCompatPreset(std::move(inner)), base_url_(std::move(base_url)) {}

  //! The endpoint built from the region (the configuration's base URL too).
  const std::string& base_url() const noexcept { return base_url_; }

 private:
  std::string base_url_;
};

}  // namespace vornek::llm
