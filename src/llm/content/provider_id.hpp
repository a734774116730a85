#pragma once
// ProviderId: the provider that holds an uploaded file or that a raw tool-result payload is
// written for. Wire names (content_codec.hpp), in this order: "openai", "openai_compat",
// "azure", "anthropic", "gemini", "responses", "fal".

#include <cstdint>

namespace vornek::llm {

enum class ProviderId : std::uint8_t {
  OpenAi,
  OpenAiCompat,
  Azure,
  Anthropic,
  Gemini,
  Responses,
  Fal,
};

}  // namespace vornek::llm
