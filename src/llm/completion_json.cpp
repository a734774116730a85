// The JSON readers of the completion detail records, by the tables of completion_codec.hpp.

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/completion_codec.hpp"

namespace vornek::llm {

std::expected<std::optional<ReasoningTrace>, codec::CodecError> ReasoningTrace::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::optional<ReasoningTrace>>(std::move(value));
}

std::expected<std::vector<Citation>, codec::CodecError> Citation::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::vector<Citation>>(std::move(value));
}

}  // namespace vornek::llm
