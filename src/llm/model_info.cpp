// The JSON readers of the model information records and of pricing entries, by the tables of
// model_info_codec.hpp.

#include <nlohmann/json.hpp>
#include <utility>

#include "codec/text_reader.hpp"
#include "llm/model_info_codec.hpp"

namespace vornek::llm {

std::expected<ModelCapabilities, codec::CodecError> ModelCapabilities::deserialize(
    codec::JsonValue value) {
  return codec::from_value<ModelCapabilities>(std::move(value));
}

std::expected<std::optional<ModelInfoPricing>, codec::CodecError> ModelInfoPricing::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::optional<ModelInfoPricing>>(std::move(value));
}

std::expected<PricingEntry, codec::CodecError> PricingEntry::deserialize(
    codec::TextReader& reader) {
  PricingEntry out;
  if (auto read = codec::read(reader, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace vornek::llm
