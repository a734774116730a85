#pragma once
// The enumerations of usage events, progress reports and provider identities as JavaScript
// sees them: the modality strings read from usage events, and the three exported enumeration
// objects (`Modality`, `ProgressKind`, `ProviderId`), whose properties are read-only and not
// enumerable, so they are reached by key and list no keys.

#include <array>
#include <string_view>
#include <utility>

#include "llm/content/provider_id.hpp"
#include "llm/modality.hpp"
#include "napi/values/string_enum.hpp"

template <>
struct vornek::napi::StringEnum<vornek::llm::Modality> {
  static constexpr std::string_view kName = "JsModality";
  static constexpr std::array<std::pair<std::string_view, llm::Modality>, 9> kVariants{{
      {"Llm", llm::Modality::Llm},
      {"Embedding", llm::Modality::Embedding},
      {"ImageGen", llm::Modality::ImageGen},
      {"AudioTts", llm::Modality::AudioTts},
      {"AudioStt", llm::Modality::AudioStt},
      {"Video", llm::Modality::Video},
      {"ThreeD", llm::Modality::ThreeD},
      {"BackgroundRemoval", llm::Modality::BackgroundRemoval},
      {"Custom", llm::Modality::Custom},
  }};
};

namespace vornek::node::types {

//! The identifier string of a provider ("openai", "openai_compat", "azure", "anthropic",
//! "gemini", "responses", "fal"), as the `ProviderId` object and tool-result payloads give it.
std::string_view provider_id_text(llm::ProviderId provider) noexcept;

//! The `Modality` object: each of the nine modality names keyed by itself.
napi::Result<napi_value> modality_enumeration(napi_env env);
//! The `ProgressKind` object: "Pipeline", "Workflow", "SubWorkflow", "Stage", keyed by themselves.
napi::Result<napi_value> progress_kind_enumeration(napi_env env);
//! The `ProviderId` object: the identifier strings keyed by the variant names (`OpenAi`, ...).
napi::Result<napi_value> provider_id_enumeration(napi_env env);

}  // namespace vornek::node::types
