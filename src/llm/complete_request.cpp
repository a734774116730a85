// The JSON readers of the model-server completion request, by the tables of
// complete_request_codec.hpp.

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/complete_request_codec.hpp"

namespace vornek::llm {

std::expected<std::vector<ChatMessageWire>, codec::CodecError> ChatMessageWire::deserialize_list(
    codec::JsonValue value) {
  return codec::from_value<std::vector<ChatMessageWire>>(std::move(value));
}

std::expected<CompleteRequest, codec::CodecError> CompleteRequest::deserialize(
    codec::JsonValue value) {
  return codec::from_value<CompleteRequest>(std::move(value));
}

}  // namespace vornek::llm
