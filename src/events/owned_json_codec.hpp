#pragma once
// OwnedJson as a kind of the record codec (codec/record.hpp): a field of it takes any JSON value,
// null included, as a JsonValue field would, and is written as that value. Include it next to
// record.hpp where a record with such a field is read or written; it stays out of
// owned_json.hpp, which far more files include.

#include <expected>
#include <string>
#include <type_traits>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/json_text.hpp"
#include "codec/scalar.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                  codec::TextReader& r, OwnedJson& out,
                                                  codec::Token token);
std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                  codec::ValueReader& r, OwnedJson& out,
                                                  codec::Token token);
void codec_write_text(std::string& out, const OwnedJson& value);
JsonValue codec_write_value(const OwnedJson& value);
//! The value in the layout writer's layout (pretty: a line per member, as JsonText lays it out).
void codec_write_layout(codec::JsonText& w, const OwnedJson& value);

}  // namespace vornek::events
