#pragma once
// The record-codec tables of the Gemini replies (gemini.hpp), for their readers and for code
// that shows a decoded reply as JSON text. Brings in codec/record.hpp.
//
// `optional`: null or a missing key gives none, but the array form must still hold the
// element. `defaulted`: the key may be missing, and so may the element at the end of the array
// form; for a boolean or a list null is then a wrong type.

#include <type_traits>

#include "codec/record.hpp"
#include "llm/wire/gemini.hpp"

namespace vornek::llm::wire {

constexpr auto codec_record(std::type_identity<GeminiFunctionCall>) {
  using namespace codec::fields;
  return record("GeminiFunctionCall", field("name", &GeminiFunctionCall::name),
                optional("args", &GeminiFunctionCall::args));
}

constexpr auto codec_record(std::type_identity<GeminiPart>) {
  using namespace codec::fields;
  return record("GeminiPart", optional("text", &GeminiPart::text),
                optional("functionCall", &GeminiPart::function_call),
                defaulted("thought", &GeminiPart::thought),
                defaulted("thoughtSignature", &GeminiPart::thought_signature));
}

constexpr auto codec_record(std::type_identity<GeminiContent>) {
  using namespace codec::fields;
  return record("GeminiContent", optional("parts", &GeminiContent::parts),
                optional("role", &GeminiContent::role));
}

constexpr auto codec_record(std::type_identity<GroundingWeb>) {
  using namespace codec::fields;
  return record("GroundingWeb", field("uri", &GroundingWeb::uri),
                defaulted("title", &GroundingWeb::title));
}

constexpr auto codec_record(std::type_identity<GroundingChunk>) {
  using namespace codec::fields;
  return record("GroundingChunk", defaulted("web", &GroundingChunk::web));
}

constexpr auto codec_record(std::type_identity<GroundingMetadata>) {
  using namespace codec::fields;
  return record("GroundingMetadata",
                defaulted("webSearchQueries", &GroundingMetadata::web_search_queries),
                defaulted("groundingChunks", &GroundingMetadata::grounding_chunks));
}

constexpr auto codec_record(std::type_identity<GeminiCandidate>) {
  using namespace codec::fields;
  return record("GeminiCandidate", optional("content", &GeminiCandidate::content),
                optional("finishReason", &GeminiCandidate::finish_reason),
                defaulted("groundingMetadata", &GeminiCandidate::grounding_metadata));
}

constexpr auto codec_record(std::type_identity<GeminiUsageMetadata>) {
  using namespace codec::fields;
  return record("GeminiUsageMetadata",
                optional("promptTokenCount", &GeminiUsageMetadata::prompt_token_count),
                optional("candidatesTokenCount", &GeminiUsageMetadata::candidates_token_count),
                optional("totalTokenCount", &GeminiUsageMetadata::total_token_count));
}

constexpr auto codec_record(std::type_identity<GeminiResponse>) {
  using namespace codec::fields;
  return record("GeminiResponse", optional("candidates", &GeminiResponse::candidates),
                optional("usageMetadata", &GeminiResponse::usage_metadata),
                optional("modelVersion", &GeminiResponse::model_version));
}

constexpr auto codec_record(std::type_identity<GeminiFile>) {
  using namespace codec::fields;
  return record("GeminiFile", defaulted("name", &GeminiFile::name),
                defaulted("uri", &GeminiFile::uri), defaulted("mimeType", &GeminiFile::mime_type),
                defaulted("sizeBytes", &GeminiFile::size_bytes),
                defaulted("displayName", &GeminiFile::display_name));
}

constexpr auto codec_record(std::type_identity<UploadEnvelope>) {
  using namespace codec::fields;
  return record("UploadEnvelope", field("file", &UploadEnvelope::file));
}

}  // namespace vornek::llm::wire
