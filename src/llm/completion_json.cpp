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

std::expected<Artifact, codec::CodecError> Artifact::deserialize(codec::JsonValue value) {
  return codec::from_value<Artifact>(std::move(value));
}

std::expected<std::vector<Artifact>, codec::CodecError> Artifact::deserialize_list(
    codec::JsonValue value) {
  return codec::from_value<std::vector<Artifact>>(std::move(value));
}

std::expected<std::size_t, codec::CodecError> Artifact::kind_tag_from_json(codec::JsonValue kind) {
  return codec::variant_index_from_value<Artifact>(std::move(kind));
}

}  // namespace vornek::llm
