#pragma once
// OpenAiCompatHost: the custom-provider host of the presets, which speaks the OpenAI-compatible
// chat protocol to a server such as a local Ollama or LM Studio. It supplies the identity,
// completion and streaming (those of OpenAiCompatProvider with its configuration and client) and
// keeps the host defaults of embedding and of every capability operation: they fail as not
// implemented and send nothing.

#include <memory>
#include <string>

#include "llm/providers/custom_provider_host.hpp"
#include "llm/providers/openai_compat.hpp"

namespace vornek::llm {

class OpenAiCompatHost final : public CustomProviderHost {
 public:
  //! `client` must not be null.
  OpenAiCompatHost(std::string provider_id, OpenAiCompatConfig config,
                   std::shared_ptr<HttpClient> client);

  const OpenAiCompatProvider& protocol() const noexcept { return *protocol_; }

  std::string provider_id() const override { return provider_id_; }
  //! The configuration's default model.
  std::string model_id() const override { return protocol_->model_id(); }
  std::shared_ptr<HttpClient> http_client() const override { return protocol_->http_client(); }
  Outcome<ModelResponse> complete(ModelRequest request) override;
  Outcome<std::unique_ptr<CompletionStream>> stream(ModelRequest request) override;

 private:
  std::string provider_id_;
  std::shared_ptr<OpenAiCompatProvider> protocol_;
};

}  // namespace vornek::llm
