#pragma once
// UUIDs as map keys of the record codec (codec/record.hpp): a std::map keyed by common::Uuid reads
// each key in any of the four text forms, in either case, and writes it hyphenated in lower case.
// Keys in two forms of one UUID are one entry. A key in none of the forms fails with
// "UUID parsing failed: " and the parser's description of the fault.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/error.hpp"
#include "common/uuid.hpp"

namespace vornek::common {

std::expected<Uuid, codec::CodecError> codec_key_read(std::type_identity<Uuid>,
                                                      std::string_view key);
std::string codec_key_write(const Uuid& id);

}  // namespace vornek::common

namespace vornek::codec {

//! "UUID parsing failed: {description}", the failure of text that names no UUID.
CodecError uuid_parse_failure(const common::UuidError& error);

}  // namespace vornek::codec
