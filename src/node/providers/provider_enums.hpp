#pragma once
// The two enumerations the model options read: a cache's strategy and the route of a fal model.
// Their JavaScript values are the key in lower case with an underscore before every inner
// capital ("OpenAiChat" is "open_ai_chat"); any other string is refused by the readers.

#include <array>
#include <string_view>
#include <utility>

#include "llm/cached_model.hpp"
#include "llm/providers/fal_llm.hpp"
#include "napi/values/string_enum.hpp"

template <>
struct vornek::napi::StringEnum<vornek::llm::CacheStrategy> {
  static constexpr std::string_view kName = "JsCacheStrategy";
  static constexpr std::array<std::pair<std::string_view, llm::CacheStrategy>, 4> kVariants{{
      {"none", llm::CacheStrategy::None},
      {"content_hash", llm::CacheStrategy::ContentHash},
      {"anthropic_ephemeral", llm::CacheStrategy::AnthropicEphemeral},
      {"auto", llm::CacheStrategy::Auto},
  }};
};

//! Only the routes a program may configure; the media routes are chosen per request.
template <>
struct vornek::napi::StringEnum<vornek::llm::FalLlmEndpoint::Kind> {
  static constexpr std::string_view kName = "JsFalLlmEndpointKind";
  using Kind = llm::FalLlmEndpoint::Kind;
  static constexpr std::array<std::pair<std::string_view, Kind>, 5> kVariants{{
      {"open_ai_chat", Kind::OpenAiChat},
      {"open_ai_responses", Kind::OpenAiResponses},
      {"open_ai_embeddings", Kind::OpenAiEmbeddings},
      {"open_router", Kind::OpenRouter},
      {"any_llm", Kind::AnyLlm},
  }};
};

namespace vornek::node::providers {

//! Exports `JsCacheStrategy` and `JsFalLlmEndpointKind`, in that order.
void register_provider_enumerations();

}  // namespace vornek::node::providers
