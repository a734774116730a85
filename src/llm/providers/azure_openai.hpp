#pragma once
// AzureOpenAiProvider: chat completions, one-shot and streamed, against one model deployment of
// an Azure OpenAI resource. The URL names the resource, the deployment and the API version; the
// key goes in the "api-key" header. The body is the chat-completions body without "model" (the
// deployment selects it), with "max_completion_tokens" for the token limit, without output
// modalities, image or audio settings, and with raw tool results only when written for azure.
// Replies keep none of the compatible servers' extras (reasoning, citations, reasoning tokens).
//
// The resource name must be one DNS label (1 to 63 ASCII letters, digits and inner '-'): it
// forms the host the key is sent to. The deployment is escaped as one path segment and the API version as a query value, so
// neither can move the request elsewhere; ordinary names go out unchanged.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/http_request.hpp"
#include "llm/providers/provider_options.hpp"

namespace vornek::llm {

class HttpClient;

struct AzureOptions {
  std::string resource_name;               //!< the first label of the resource's host
  std::string deployment_name;             //!< the model deployment; also the model id
  ProviderOptions options;                 //!< only api_key is used
  std::optional<std::string> api_version;  //!< kDefaultApiVersion when absent; "" is kept
};

class AzureOpenAiProvider final : public CompletionModel,
                                  public std::enable_shared_from_this<AzureOpenAiProvider> {
 public:
  static constexpr const char* kTarget = "vornek_llm::providers::azure";
  static constexpr std::string_view kProviderName = "azure";
  static constexpr std::string_view kDefaultApiVersion = "2025-04-01-preview";

  //! The key from the options, the key resolvers or AZURE_OPENAI_API_KEY (its error when
  //! none); then LlmError::InvalidInput "Azure resource name may only hold ASCII letters,
  //! digits and '-'" for any other byte in the resource name. A null `transport` builds the
  //! provider default one.
  static std::expected<std::shared_ptr<AzureOpenAiProvider>, LlmError> create(
      AzureOptions options, std::shared_ptr<HttpClient> transport = {});

  //! The chat body (keys sorted): "messages", "stream", and each setting of the request that
  //! this service takes. Never fails.
  static codec::JsonValue build_request_body(const ModelRequest& request, bool stream);
  //! "https://{resource}.{service domain}/openai/deployments/{deployment}/chat/completions
  //! ?api-version={version}"; the URL of every call and the endpoint its errors name.
  static std::string endpoint_url(std::string_view resource_name, std::string_view deployment_name,
                                  std::string_view api_version);

  //! The request of a call: ("api-key", key), then the body and its Content-Type.
  std::expected<HttpRequest, LlmError> build_http_request(const codec::JsonValue& body) const;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& api_version() const noexcept { return api_version_; }

  std::string model_id() const override { return deployment_name_; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  //! Only create makes the key of the constructor, so no provider skips its checks.
  class CheckedKey {
    friend class AzureOpenAiProvider;
    CheckedKey() = default;
  };
  AzureOpenAiProvider(CheckedKey, std::string api_key, std::string resource_name,
                      std::string deployment_name, std::string api_version,
                      std::shared_ptr<HttpClient> transport);

 private:
  std::string api_key_;
  std::string resource_name_;
  std::string deployment_name_;
  std::string api_version_;
  std::string endpoint_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

}  // namespace vornek::llm
