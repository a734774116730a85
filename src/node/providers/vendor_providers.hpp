#pragma once
// The chat providers of the cloud vendors as JavaScript calls build them: both the `Model`
// factories and the provider classes' `create` go through these, so a vendor is built the same
// way whichever door a program uses. A constructor's failure (no key, a bad host name) comes
// back as the error JavaScript sees.

#include <cstdint>
#include <memory>
#include <string_view>

#include "napi/callback.hpp"

namespace vornek::llm {
class CompletionModel;
struct ProviderOptions;
struct AzureOptions;
struct BedrockOptions;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! The vendors configured by JsProviderOptions alone.
enum class OptionsVendorId : std::uint8_t {
  OpenAi,
  Anthropic,
  Gemini,
  OpenRouter,
  Perplexity,
  Groq,
  Mistral,
  DeepSeek,
  Together,
  Fireworks,
  Cohere,
  Xai,
};

//! The name of the vendor's `Model` factory ("openai", "deepseek", ...).
std::string_view options_vendor_factory_name(OptionsVendorId id) noexcept;

napi::Result<std::shared_ptr<llm::CompletionModel>> build_options_vendor(
    OptionsVendorId id, llm::ProviderOptions options);
napi::Result<std::shared_ptr<llm::CompletionModel>> build_azure_vendor(llm::AzureOptions options);
napi::Result<std::shared_ptr<llm::CompletionModel>> build_bedrock_vendor(
    llm::BedrockOptions options);

}  // namespace vornek::node::providers
