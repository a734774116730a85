#pragma once
// OwnedJson and SharedJson as kinds of the record codec (codec/record.hpp): a field of either
// takes any JSON value, null included, as a JsonValue field would, and is written as that value.
// Include it next to record.hpp where a record with such a field is read or written; it stays
// out of owned_json.hpp and shared_json.hpp, which far more files include.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/json_text.hpp"
#include "codec/scalar.hpp"
#include "events/owned_json.hpp"
#include "events/shared_json.hpp"

namespace vornek::events {

//! The holders of one JSON value that the codec reads and writes as that value.
template <class T>
concept JsonField = std::same_as<T, OwnedJson> || std::same_as<T, SharedJson>;

//! Reads with a TextReader or a ValueReader (the two instantiated).
template <JsonField T, class Reader>
std::expected<void, codec::CodecError> codec_read(std::type_identity<T>, Reader& r, T& out,
                                                  codec::Token token);
template <JsonField T>
void codec_write_text(std::string& out, const T& value);
template <JsonField T>
JsonValue codec_write_value(const T& value);
//! The value in the layout writer's layout (pretty: a line per member, as JsonText lays it out).
template <JsonField T>
void codec_write_layout(codec::JsonText& w, const T& value);
//! Read as any JSON value is (codec/shape.hpp).
template <JsonField T>
constexpr std::string_view codec_shape(std::type_identity<T>) {
  return "j";
}

}  // namespace vornek::events
