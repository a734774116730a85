#include "llm/wire/gemini.hpp"

#include <charconv>

#include "llm/wire/gemini_codec.hpp"

namespace vornek::llm::wire {

WireRead<GeminiResponse> GeminiResponse::from_slice(std::span<const std::uint8_t> body) {
  return codec::from_text<GeminiResponse>(body_text(body), kWireRead);
}

WireRead<GeminiResponse> GeminiResponse::from_str(std::string_view payload) {
  return codec::from_text<GeminiResponse>(payload, kWireRead);
}

std::optional<std::uint64_t> GeminiFile::size() const {
  if (!size_bytes) return std::nullopt;
  std::string_view text = *size_bytes;
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes no sign of its own for an unsigned type, so "+-1" and "++1" fail here too.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

WireRead<UploadEnvelope> UploadEnvelope::from_slice(std::span<const std::uint8_t> body) {
  return codec::from_text<UploadEnvelope>(body_text(body), kWireRead);
}

}  // namespace vornek::llm::wire
