// The JSON readers and writers of the model request, response and stream chunk, by the tables
// of model_records_codec.hpp.

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/model_records_codec.hpp"

namespace vornek::llm {

std::expected<ModelRequest, codec::CodecError> ModelRequest::deserialize(codec::JsonValue value) {
  return codec::from_value<ModelRequest>(std::move(value));
}

// The tables' writers cannot fail: the messages are checked before anything is written.
std::expected<std::string, ContentWriteError> ModelRequest::to_json_text() const {
  if (auto writable = ChatMessage::check_writable(messages); !writable)
    return std::unexpected(writable.error());
  return codec::to_text(*this);
}

std::expected<codec::JsonValue, ContentWriteError> ModelRequest::to_json_value() const {
  if (auto writable = ChatMessage::check_writable(messages); !writable)
    return std::unexpected(writable.error());
  return codec::to_value(*this);
}

std::expected<ModelResponse, codec::CodecError> ModelResponse::deserialize(codec::JsonValue value) {
  return codec::from_value<ModelResponse>(std::move(value));
}

std::expected<StreamChunk, codec::CodecError> StreamChunk::deserialize(codec::JsonValue value) {
  return codec::from_value<StreamChunk>(std::move(value));
}

}  // namespace vornek::llm
