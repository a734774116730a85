// The reader of a peer's error reply, by a record-codec table.

#include "llm/error_body.hpp"

#include <nlohmann/json.hpp>

#include "codec/record.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<ErrorBody>) {
  using namespace codec::fields;
  return record("ErrorBody", field("error", &ErrorBody::error));
}

std::expected<ErrorBody, codec::CodecError> ErrorBody::deserialize(std::string_view text) {
  return codec::from_text<ErrorBody>(text);
}

}  // namespace vornek::llm
