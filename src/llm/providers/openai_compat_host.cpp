/*
 * Passes a custom host's completion and streaming on to one OpenAiCompatProvider, built in the
 * constructor and kept for the host's life; the host adds no step of its own, so results and
 * errors arrive as the provider gives them.
 */
#include "llm/providers/openai_compat_host.hpp"

#include <asio/awaitable.hpp>

#include <utility>

namespace vornek::llm {

OpenAiCompatHost::OpenAiCompatHost(std::string provider_id, OpenAiCompatConfig config,
                                   std::shared_ptr<HttpClient> client)
    : provider_id_(std::move(provider_id)),
      protocol_(OpenAiCompatProvider::create(std::move(config), std::move(client))) {}

// The protocol provider's calls hold the provider themselves.
CustomProviderHost::Outcome<ModelResponse> OpenAiCompatHost::complete(ModelRequest request) {
  return protocol_->complete(std::move(request));
}

CustomProviderHost::Outcome<std::unique_ptr<CompletionStream>> OpenAiCompatHost::stream(
    ModelRequest request) {
  return protocol_->stream(std::move(request));
}

}  // namespace vornek::llm
