// The JSON readers of the usage and timing records, by the tables of token_usage_codec.hpp.

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/token_usage_codec.hpp"

namespace vornek::llm {

std::expected<std::optional<TokenUsage>, codec::CodecError> TokenUsage::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::optional<TokenUsage>>(std::move(value));
}

std::expected<RequestTiming, codec::CodecError> RequestTiming::deserialize(codec::JsonValue value) {
  return codec::from_value<RequestTiming>(std::move(value));
}

}  // namespace vornek::llm
