/*
 * Turns a vendor choice and its options into a chat provider behind the common CompletionModel
 * interface. Vendors that need only the general options sit in a constant table of factory names
 * and build functions, indexed by OptionsVendorId. Azure and Bedrock take option types of their
 * own and have separate functions. Each path ends in vendor_provider_or_error, so errors are
 * translated in one place.
 */
#include "node/providers/vendor_providers.hpp"

#include <array>
#include <expected>
#include <utility>

#include "llm/completion_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/providers/anthropic.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/gemini.hpp"
#include "llm/providers/openai.hpp"
#include "llm/providers/openai_presets.hpp"
#include "llm/providers/provider_options.hpp"
#include "node/errors/llm_error.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// A constructor's outcome as a provider, or its error as JavaScript sees it.
template <class P>
Result<std::shared_ptr<llm::CompletionModel>> vendor_provider_or_error(
    std::expected<std::shared_ptr<P>, llm::LlmError> built) {
  if (!built) return std::unexpected(errors::llm_error_to_napi(built.error()));
  // Converts the concrete pointer to the base interface; the move hands over ownership without an
  // extra reference.
  return std::shared_ptr<llm::CompletionModel>(std::move(*built));
}

// Gives every vendor type one identical signature, so that a plain function pointer to it fits in
// the table.
template <class P>
Result<std::shared_ptr<llm::CompletionModel>> build_options_vendor_of(
    llm::ProviderOptions options) {
  return vendor_provider_or_error(P::create(std::move(options)));
}

struct OptionsVendor {
  std::string_view factory_name;
  Result<std::shared_ptr<llm::CompletionModel>> (*build)(llm::ProviderOptions);
};

// In the order of OptionsVendorId.
constexpr std::array<OptionsVendor, 12> kOptionsVendors{{
    {"openai", &build_options_vendor_of<llm::OpenAiProvider>},
    {"anthropic", &build_options_vendor_of<llm::AnthropicProvider>},
    {"gemini", &build_options_vendor_of<llm::GeminiProvider>},
    {"openrouter", &build_options_vendor_of<llm::OpenRouterProvider>},
    {"perplexity", &build_options_vendor_of<llm::PerplexityProvider>},
    {"groq", &build_options_vendor_of<llm::GroqProvider>},
    {"mistral", &build_options_vendor_of<llm::MistralProvider>},
    {"deepseek", &build_options_vendor_of<llm::DeepSeekProvider>},
    {"together", &build_options_vendor_of<llm::TogetherProvider>},
    {"fireworks", &build_options_vendor_of<llm::FireworksProvider>},
    {"cohere", &build_options_vendor_of<llm::CohereProvider>},
    {"xai", &build_options_vendor_of<llm::XaiProvider>},
}};

}  // namespace

// The enumerator's number is the table index, so id must be a declared enumerator: OpenRouter is 3
// and finds "openrouter", DeepSeek is 7 and finds "deepseek". A vendor added to the enumeration
// needs its row at the same position.
std::string_view options_vendor_factory_name(OptionsVendorId id) noexcept {
  return kOptionsVendors[static_cast<std::size_t>(id)].factory_name;
}

Result<std::shared_ptr<llm::CompletionModel>> build_options_vendor(OptionsVendorId id,
                                                                   llm::ProviderOptions options) {
  return kOptionsVendors[static_cast<std::size_t>(id)].build(std::move(options));
}

// Outside the table because AzureOptions does not fit the build pointer's parameter type.
Result<std::shared_ptr<llm::CompletionModel>> build_azure_vendor(llm::AzureOptions options) {
  return vendor_provider_or_error(llm::AzureOpenAiProvider::create(std::move(options)));
}

Result<std::shared_ptr<llm::CompletionModel>> build_bedrock_vendor(llm::BedrockOptions options) {
  return vendor_provider_or_error(llm::BedrockProvider::create(std::move(options)));
}

}  // namespace vornek::node::providers
