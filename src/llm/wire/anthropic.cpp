#include "llm/wire/anthropic.hpp"

#include "llm/wire/anthropic_codec.hpp"
#include "llm/wire/wire_read.hpp"

namespace vornek::llm::wire {

std::expected<AnthropicUsage, codec::CodecError> AnthropicUsage::from_value(
    codec::JsonValue value) {
  return codec::from_value<AnthropicUsage>(std::move(value));
}

std::expected<AnthropicResponse, codec::CodecError> AnthropicResponse::from_slice(
    std::string_view body) {
  return codec::from_text<AnthropicResponse>(body, kWireRead);
}

std::expected<StreamEvent, codec::CodecError> StreamEvent::from_str(std::string_view data) {
  return codec::from_text<StreamEvent>(data, kWireRead);
}

}  // namespace vornek::llm::wire
