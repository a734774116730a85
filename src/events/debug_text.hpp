#pragma once
// Pieces of the events' debug texts (Event::fmt). Never fail: text that is not UTF-8 is shown
// with replacement characters.

#include <string>
#include <string_view>

#include "events/fwd.hpp"

namespace vornek::events::detail {

//! Compact JSON text of `value`.
std::string debug_json(const JsonValue& value);
//! `text` quoted and escaped as a JSON string.
std::string debug_string(std::string_view text);

}  // namespace vornek::events::detail
