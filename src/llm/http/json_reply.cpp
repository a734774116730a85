/*
 * Turns the bytes of a reply into one JSON value through the codec, and a codec failure into a
 * Serialization error with the same message.
 */
#include "llm/http/json_reply.hpp"

#include "codec/record.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm {

std::expected<codec::JsonValue, LlmError> parse_json_value(std::span<const std::uint8_t> bytes) {
  // Borrows the caller's bytes without copying them.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = codec::from_text<codec::JsonValue>(text);
  if (!value) return std::unexpected(serialization_error(value.error()));
  return std::move(*value);
}

LlmError serialization_error(const codec::CodecError& error) {
  return LlmError::serialization(error.message());
}

}  // namespace vornek::llm
