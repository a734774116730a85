#pragma once
// The reader of the event records (StopEvent, InputRequestEvent) from JSON: an array gives the
// fields in declaration order and must have exactly one element per field; an object gives a
// field per key named after it, ignores other keys and must give every field; anything else
// fails. A text field takes only a string; a JSON field takes any value, null included.
//
// TODO(issue 4): move onto the record codec's field-table reader and its error texts.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "events/error.hpp"
#include "events/fwd.hpp"

namespace vornek::events::detail {

struct RecordField {
  std::string_view name;
  bool text;  //!< true: a string only; false: any JSON value
};

//! The fields' values, copied, in declaration order.
std::expected<std::vector<JsonValue>, EventError> read_record(std::string_view record,
                                                              std::span<const RecordField> fields,
                                                              const JsonValue& value);

}  // namespace vornek::events::detail
