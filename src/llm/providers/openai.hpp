#pragma once
// OpenAiProvider: chat completions, one-shot and streamed, against OpenAI's own API. Its body is
// the compatible one but for the token limit's key ("max_completion_tokens") and the raw tool
// results it shows (those written for openai); it always sends a bearer key, names itself
// "openai", and keeps none of a reply's extras (reasoning, citations, reasoning tokens).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "common/secret_string.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/http_request.hpp"
#include "llm/providers/provider_options.hpp"

namespace vornek::llm {

class HttpClient;

class OpenAiProvider final : public CompletionModel,
                             public std::enable_shared_from_this<OpenAiProvider> {
 public:
  static constexpr const char* kTarget = "vornek_llm::providers::openai";
  static constexpr std::string_view kProviderName = "openai";
  static constexpr std::string_view kDefaultModel = "gpt-4.1";
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

  //! The key from the options, the key resolvers or OPENAI_API_KEY (its error when none);
  //! the model and base URL from the options, else the defaults, taken unchanged.
  //! `transport`: the HttpClient to send through; null builds the provider default one.
  static std::expected<std::shared_ptr<OpenAiProvider>, LlmError> create(
      ProviderOptions options, std::shared_ptr<HttpClient> transport = {});

  static codec::JsonValue build_request_body(std::string_view default_model,
                                             const ModelRequest& request, bool stream);

  const std::string& base_url() const noexcept { return base_url_; }
  //! Only for the requests that must carry it (the speech call among them).
  const common::SecretString& api_key() const noexcept { return api_key_; }

  std::string model_id() const override { return model_; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  OpenAiProvider(std::string api_key, std::string base_url, std::string model,
                 std::shared_ptr<HttpClient> transport)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        transport_(std::move(transport)) {}

  //! The request of a call: Authorization, then the JSON body (and its Content-Type).
  std::expected<HttpRequest, LlmError> chat_request(const codec::JsonValue& body) const;

 private:
  common::SecretString api_key_;
  std::string base_url_;
  std::string model_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

}  // namespace vornek::llm
