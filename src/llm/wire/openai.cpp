/*
 * Reads reply bodies and stream payloads into records by passing their text to the codec under the
 * shared kWireRead options.
 */
#include "llm/wire/openai.hpp"

#include "llm/wire/openai_codec.hpp"

namespace vornek::llm::wire {

WireRead<OaiResponse> OaiResponse::from_slice(std::span<const std::uint8_t> body) {
  return codec::from_text<OaiResponse>(body_text(body), kWireRead);
}

WireRead<OaiStreamChunk> OaiStreamChunk::from_str(std::string_view payload) {
  return codec::from_text<OaiStreamChunk>(payload, kWireRead);
}

template <class Names>
WireRead<EmbeddingResponse<Names>> EmbeddingResponse<Names>::from_slice(
    std::span<const std::uint8_t> body) {
  return codec::from_text<EmbeddingResponse>(body_text(body), kWireRead);
}

template <class Names>
WireRead<EmbeddingResponse<Names>> EmbeddingResponse<Names>::from_slice(
    std::span<const std::uint8_t> body, const codec::PreReadFloats& pre_read) {
  codec::ReadOptions options = kWireRead;
  // The options hold the address, so the caller's lists must stay alive until from_text returns.
  options.pre_read = &pre_read;
  return codec::from_text<EmbeddingResponse>(body_text(body), options);
}

// The template bodies are visible here alone, so a new name set without its own line fails to
// link.
template struct EmbeddingResponse<OaiEmbeddingNames>;
template struct EmbeddingResponse<OaiCompatEmbeddingNames>;

}  // namespace vornek::llm::wire
