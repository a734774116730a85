#pragma once
// SharedJson as a kind of the record codec (codec/record.hpp), read and written as OwnedJson is
// (owned_json_codec.hpp): any JSON value, null included. Kept out of shared_json.hpp for the
// same reason.

#include <expected>
#include <string>
#include <type_traits>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/json_text.hpp"
#include "codec/scalar.hpp"
#include "events/shared_json.hpp"

namespace vornek::events {

std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                  codec::TextReader& r, SharedJson& out,
                                                  codec::Token token);
std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                  codec::ValueReader& r, SharedJson& out,
                                                  codec::Token token);
void codec_write_text(std::string& out, const SharedJson& value);
JsonValue codec_write_value(const SharedJson& value);
void codec_write_layout(codec::JsonText& w, const SharedJson& value);

}  // namespace vornek::events
