#pragma once
// OpenAiCompatProvider: the chat-completions protocol against any server that speaks it (a
// vendor preset or a server the user names). The configuration says where the server is, how
// the key is sent, and which extra headers and query pairs every request carries.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "codec/fwd.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/http_headers.hpp"
#include "llm/http/http_request.hpp"

namespace vornek::llm {

class HttpClient;

//! How the key is sent: the one authentication header of every request.
struct AuthMethod {
  struct Bearer {};        //!< "Authorization: Bearer {key}"
  struct CustomHeader {    //!< "{name}: {key}"
    std::string name;
  };
  struct AzureApiKey {};   //!< "api-key: {key}"
  struct KeyPrefix {};     //!< "Authorization: Key {key}"
  std::variant<Bearer, CustomHeader, AzureApiKey, KeyPrefix> value = Bearer{};
};

struct OpenAiCompatConfig {
  std::string provider_name;  //!< names the provider in errors, spans and logs
  std::string base_url;       //!< the chat endpoint is base_url + "/chat/completions"
  std::string api_key = {};   //!< never shown: not in errors, logs or debug text
  std::string default_model = {};  //!< sent when a request names none
  HttpHeaders extra_headers = {};  //!< sent with every request, after the authentication header
  HttpHeaders query_params = {};   //!< appended to every request's URL
  AuthMethod auth_method = {};
  bool supports_model_listing = false;  //!< carried for the presets; the chat does not read it
};

class OpenAiCompatProvider final : public CompletionModel,
                                   public std::enable_shared_from_this<OpenAiCompatProvider> {
 public:
  //! The span and log target.
  static constexpr const char* kTarget = "vornek_llm::providers::openai_compat";

  //! `transport`: the HttpClient to send through; null builds the provider default one.
  static std::shared_ptr<OpenAiCompatProvider> create(OpenAiCompatConfig config,
                                                      std::shared_ptr<HttpClient> transport = {});

  const OpenAiCompatConfig& config() const noexcept { return config_; }

  //! The chat body: "max_tokens" for the token limit, tool results as for openai_compat.
  static codec::JsonValue build_request_body(std::string_view default_model,
                                             const ModelRequest& request, bool stream);
  //! `request` with the authentication header, then the extra headers, appended, and the
  //! query pairs added to its query list.
  static HttpRequest auth_headers(HttpRequest request, const OpenAiCompatConfig& config);

  std::string model_id() const override { return config_.default_model; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return shared_setting_;
  }
  std::shared_ptr<HttpClient> http_client() const override { return transport_; }

  OpenAiCompatProvider(OpenAiCompatConfig config, std::shared_ptr<HttpClient> transport)
      : config_(std::move(config)), transport_(std::move(transport)) {}

 private:
  OpenAiCompatConfig config_;
  std::shared_ptr<HttpClient> transport_;
  std::shared_ptr<const ModelSharedSetting> shared_setting_;
};

}  // namespace vornek::llm
