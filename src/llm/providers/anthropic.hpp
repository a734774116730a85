#pragma once
// AnthropicProvider: chat completions, one-shot and streamed, against the Anthropic Messages
// API ("{base_url}/messages" with the key in "x-api-key" and the API version header). Its body
// is not the OpenAI one (anthropic_body.hpp): system texts travel apart from the messages, tool
// calls and results are blocks inside messages, and a response format becomes an instruction.
// The stream's events are read by anthropic_stream.hpp.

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

class AnthropicProvider final : public CompletionModel,
                                public std::enable_shared_from_this<AnthropicProvider> {
 public:
  //! The span and log target.
  static constexpr const char* kTarget = "vornek_llm::providers::anthropic";
  static constexpr std::string_view kProviderName = "anthropic";
  static constexpr std::string_view kDefaultModel = "claude-sonnet-4-5-20250929";
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
  //! The API version every request names.
  static constexpr std::string_view kApiVersion = "2023-06-01";

  //! The key from the options, the key resolvers or ANTHROPIC_API_KEY (its error when none);
  //! the model and base URL from the options, else the defaults, taken unchanged (a base URL
  //! ending in "/" gives "//messages").
  //! `transport`: the HttpClient to send through; null builds the provider default one.
  static std::expected<std::shared_ptr<AnthropicProvider>, LlmError> create(
      ProviderOptions options, std::shared_ptr<HttpClient> transport = {});

  //! The Messages body (keys sorted): "model" (the request's, else `default_model`),
  //! "messages", "max_tokens" (4096 when the request sets none), "stream", and "system",
  //! "temperature", "top_p", "tools", "tool_choice" when they apply. Never fails; media the API
  //! cannot take is left out with a warning. Defined in anthropic_body.cpp.
  static codec::JsonValue build_request_body(std::string_view default_model,
                                             const ModelRequest& request, bool stream);

  //! POST "{base_url}/messages" with "x-api-key", "anthropic-version", then the JSON body's
  //! Content-Type; the serialization error when the body cannot be written.
  std::expected<HttpRequest, LlmError> build_http_request(const codec::JsonValue& body) const;

  const std::string& base_url() const noexcept { return base_url_; }

  std::string model_id() const override { return model_; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  AnthropicProvider(std::string api_key, std::string base_url, std::string model,
                    std::shared_ptr<HttpClient> transport)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        transport_(std::move(transport)) {}

 private:
  common::SecretString api_key_;
  std::string base_url_;
  std::string model_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

namespace anthropic {

//! The ModelResponse of a whole reply body: the texts of the text blocks joined, one tool call
//! per tool-use block, the reasoning of the thinking blocks (the last signature given; present
//! when it has text or a redacted block), usage and its cost when the reply's model is priced.
//! The invalid-response completion error when the body is not a readable reply.
std::expected<ModelResponse, LlmError> read_reply(std::string_view body);

}  // namespace anthropic

}  // namespace vornek::llm
