#include "node/types/enums.hpp"

#include <cstddef>

namespace vornek::node::types {
namespace {

// Indexed by the native variant.
constexpr std::array<napi::EnumerationEntry, 7> kProviderIds{{
    {"OpenAi", "openai"},
    {"OpenAiCompat", "openai_compat"},
    {"Azure", "azure"},
    {"Anthropic", "anthropic"},
    {"Gemini", "gemini"},
    {"Responses", "responses"},
    {"Fal", "fal"},
}};

constexpr std::array<std::string_view, 4> kProgressKinds = {"Pipeline", "Workflow", "SubWorkflow",
                                                            "Stage"};

}  // namespace

std::string_view provider_id_text(llm::ProviderId provider) noexcept {
  return kProviderIds[static_cast<std::size_t>(provider)].value;
}

napi::Result<napi_value> modality_enumeration(napi_env env) {
  return napi::enumeration_object<llm::Modality>(env);
}

napi::Result<napi_value> progress_kind_enumeration(napi_env env) {
  return napi::enumeration_object(env, kProgressKinds);
}

napi::Result<napi_value> provider_id_enumeration(napi_env env) {
  return napi::enumeration_object(env, kProviderIds);
}

}  // namespace vornek::node::types
