// The reader of a model configuration's architecture name, by a record-codec table.

#include "llm/arch_probe.hpp"

#include <nlohmann/json.hpp>

#include "codec/record.hpp"

namespace vornek::llm {

// Defaulted: an empty array reads too, as no name.
constexpr auto codec_record(std::type_identity<ArchProbe>) {
  using namespace codec::fields;
  return record("ArchProbe", defaulted("model_type", &ArchProbe::model_type));
}

std::expected<ArchProbe, codec::CodecError> ArchProbe::deserialize(std::string_view text) {
  return codec::from_text<ArchProbe>(text);
}

}  // namespace vornek::llm
