#pragma once
// The cloud embedding models: OpenAI's embeddings endpoint, and the same endpoint of the
// OpenAI-compatible vendors (three named presets, or any server configured like the compatible
// chat provider). Each embed is one POST of {"input", "model"} to the base URL followed by
// "/embeddings"; the vectors come back in the order of the reply's "index" values, whatever
// order the server listed them in. No span, event, clock or price belongs to a call.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_struct.hpp"
#include "llm/embedding_model.hpp"
#include "llm/providers/openai_compat.hpp"
#include "llm/providers/provider_options.hpp"

namespace vornek::llm {

class HttpClient;

class OpenAiEmbeddingModel final : public EmbeddingModel,
                                   public std::enable_shared_from_this<OpenAiEmbeddingModel> {
 public:
  //! The provider named in its HTTP errors.
  static constexpr std::string_view kProviderName = "openai";
  static constexpr std::string_view kDefaultModel = "text-embedding-3-small";
  static constexpr std::size_t kDefaultDimensions = 1536;

  //! `base_url` without the trailing "/embeddings"; `dimensions` is what the model reports, not
  //! checked against the vectors. A null `transport` builds the provider default one.
  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model,
                       std::size_t dimensions, std::shared_ptr<HttpClient> transport = {});

  const std::string& base_url() const noexcept { return base_url_; }

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  //! Sends "Authorization: Bearer {key}", then the JSON content type.
  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  //! The request of a call: Authorization, then the body and its Content-Type.
  std::expected<HttpRequest, LlmError> embeddings_request(
      const std::vector<std::string>& texts) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::size_t dimensions_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

class OpenAiCompatEmbeddingModel final
    : public EmbeddingModel,
      public std::enable_shared_from_this<OpenAiCompatEmbeddingModel> {
 public:
  //! The model of a named vendor: "together", "cohere" or "fireworks" (exactly; anything else is
  //! LlmError::Unsupported "unknown embedding provider: {name}" before a key is looked for).
  //! The key is resolved for that name (its environment variable when the options hold none);
  //! the options' model and base URL replace the vendor's defaults, never its dimensions.
  //! A null `transport` builds the provider default one.
  static std::expected<std::shared_ptr<OpenAiCompatEmbeddingModel>, LlmError> for_provider(
      std::string_view name, ProviderOptions options, std::shared_ptr<HttpClient> transport = {});

  //! Sends to config.base_url + "/embeddings" with the configured key header, extra headers and
  //! query pairs; errors name config.provider_name. A null `transport` builds the default one.
  OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model, std::size_t dimensions,
                             std::shared_ptr<HttpClient> transport = {});

  const OpenAiCompatConfig& config() const noexcept { return config_; }
  //! "OpenAiCompatEmbeddingModel { provider_name, base_url, api_key: \"<redacted>\", model,
  //! dimensions, .. }": the key, extra headers and query pairs are not shown.
  std::string debug_string(common::DebugLayout layout) const;

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  //! The request of a call: the body and its Content-Type, the key header, the extra headers;
  //! the query pairs in its query list. A header name or value (the key included) holding CR,
  //! LF or NUL is LlmError::InvalidInput, whose text never shows the value.
  std::expected<HttpRequest, LlmError> embeddings_request(
      const std::vector<std::string>& texts) const;

 private:
  OpenAiCompatConfig config_;
  std::string model_;
  std::size_t dimensions_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

}  // namespace vornek::llm
