#pragma once
// GeminiProvider: chat completions, one-shot and streamed, against the Gemini API. A call posts
// its body to "{base_url}/models/{model}:generateContent", or ":streamGenerateContent?alt=sse"
// for a stream (GeminiSseStream, gemini_stream.hpp), the model being the request's or else the
// provider's. The key travels only in the "x-goog-api-key" header: never in the URL, which
// errors and spans show.
//
// Immutable after construction; completions and streams may run concurrently.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "common/secret_string.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/http_request.hpp"
#include "llm/providers/gemini_body.hpp"
#include "llm/providers/provider_options.hpp"

namespace vornek::llm {

class HttpClient;

class GeminiProvider final : public CompletionModel,
                             public std::enable_shared_from_this<GeminiProvider> {
 public:
  static constexpr const char* kTarget = gemini::kProviderTarget;
  static constexpr std::string_view kProviderName = "gemini";
  static constexpr std::string_view kDefaultModel = "gemini-2.5-flash";

  //! The key from the options, the key resolvers or GEMINI_API_KEY (its error when none); the
  //! model and base URL from the options, else the defaults, taken unchanged (no slash added
  //! or trimmed). `transport`: the HttpClient to send through; null builds the provider
  //! default one.
  static std::expected<std::shared_ptr<GeminiProvider>, LlmError> create(
      ProviderOptions options, std::shared_ptr<HttpClient> transport = {});

  //! The generateContent body of `request` (keys sorted): "contents", and "systemInstruction",
  //! "generationConfig", "tools" and "tool_config" when the request gives them. The request's
  //! model is not part of it. Media that cannot be sent is dropped with a warning.
  static codec::JsonValue build_request_body(const ModelRequest& request);

  //! A POST of `body` to `url` with ("x-goog-api-key", key), then ("Content-Type",
  //! "application/json"), and no query pairs.
  static std::expected<HttpRequest, LlmError> build_http_request(const common::SecretString& key,
                                                                 std::string url,
                                                                 const codec::JsonValue& body);

  const std::string& base_url() const noexcept { return base_url_; }

  //! The default model, not a request's.
  std::string model_id() const override { return model_; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  GeminiProvider(common::SecretString api_key, std::string base_url, std::string model,
                 std::shared_ptr<HttpClient> transport)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        transport_(std::move(transport)) {}

  //! The request of one call of this provider: build_http_request with its key.
  std::expected<HttpRequest, LlmError> call_request(std::string url,
                                                    const codec::JsonValue& body) const {
    return build_http_request(api_key_, std::move(url), body);
  }

 private:
  common::SecretString api_key_;
  std::string base_url_;
  std::string model_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

}  // namespace vornek::llm
