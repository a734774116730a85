/*
 * Builds the two enumeration objects that JavaScript sees from constant key and value tables, and
 * registers a builder for each as a module export.
 */
#include "node/providers/provider_enums.hpp"

#include <optional>

#include "napi/module_register.hpp"

namespace vornek::node::providers {
namespace {

// The second strings must equal those in StringEnum's kVariants, which the option readers accept;
// a value changed here alone would be exported and then refused.
constexpr std::array<napi::EnumerationEntry, 4> kCacheStrategies{{
    {"None", "none"},
    {"ContentHash", "content_hash"},
    {"AnthropicEphemeral", "anthropic_ephemeral"},
    {"Auto", "auto"},
}};

constexpr std::array<napi::EnumerationEntry, 5> kFalLlmEndpointKinds{{
    {"OpenAiChat", "open_ai_chat"},
    {"OpenAiResponses", "open_ai_responses"},
    {"OpenAiEmbeddings", "open_ai_embeddings"},
    {"OpenRouter", "open_router"},
    {"AnyLlm", "any_llm"},
}};

napi::Result<napi_value> cache_strategy_enumeration(napi_env env) {
  return napi::enumeration_object(env, kCacheStrategies);
}

napi::Result<napi_value> fal_llm_endpoint_kind_enumeration(napi_env env) {
  return napi::enumeration_object(env, kFalLlmEndpointKinds);
}

}  // namespace

// The builders are handed over as function pointers, since creating the objects needs an
// environment that is not available here.
void register_provider_enumerations() {
  napi::register_module_export(std::nullopt, "JsCacheStrategy", cache_strategy_enumeration);
  napi::register_module_export(std::nullopt, "JsFalLlmEndpointKind",
                               fal_llm_endpoint_kind_enumeration);
}

}  // namespace vornek::node::providers
