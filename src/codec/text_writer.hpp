#pragma once
// The compact JSON text of values: no white space, strings escaped as our records write them,
// floats by float_text.hpp. The record writer of record.hpp lays out objects itself and calls
// these for the pieces.

#include <string>
#include <string_view>

#include "codec/fwd.hpp"

namespace vornek::codec {

//! Appends `text` in double quotes: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx
//! (lowercase hex), everything else copied as is.
void append_quoted(std::string& out, std::string_view text);
//! Appends a whole JsonValue compactly; keys come in the value's (sorted) order.
void append_json(std::string& out, const JsonValue& value);

}  // namespace vornek::codec
