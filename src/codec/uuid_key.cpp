/*
 * Hooks UUIDs into the codec's map keys: codec_key_read turns a parser error into a codec error by
 * way of uuid_parse_failure, and codec_key_write gives the text.
 */
#include "codec/uuid_key.hpp"

namespace vornek::common {

// The unnamed type_identity argument exists only to select this overload.
std::expected<Uuid, codec::CodecError> codec_key_read(std::type_identity<Uuid>,
                                                      std::string_view key) {
  auto parsed = Uuid::parse(key);
  if (!parsed) return std::unexpected(codec::uuid_parse_failure(parsed.error()));
  return *parsed;
}

std::string codec_key_write(const Uuid& id) {
  return id.to_string();
}

}  // namespace vornek::common

namespace vornek::codec {

CodecError uuid_parse_failure(const common::UuidError& error) {
  return CodecError::custom("UUID parsing failed: " + error.message());
}

}  // namespace vornek::codec
