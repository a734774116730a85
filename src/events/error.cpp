/*
 * Builds the errors for a JSON value that does not read as an event record. The factories fill one
 * common set of fields, passing zero lengths where the kind has none, and message() picks by kind
 * which of them the text shows.
 */
#include "events/error.hpp"

#include <fmt/format.h>

namespace vornek::events {

EventError EventError::invalid_type(std::string_view record) {
  return EventError(Kind::InvalidType, record, 0, 0);
}
EventError EventError::invalid_length(std::string_view record, std::size_t found,
                                      std::size_t expected) {
  return EventError(Kind::InvalidLength, record, found, expected);
}
EventError EventError::missing_field(std::string_view field) {
  return EventError(Kind::MissingField, field, 0, 0);
}
EventError EventError::invalid_field(std::string_view field) {
  return EventError(Kind::InvalidField, field, 0, 0);
}

std::string EventError::message() const {
  switch (kind_) {
    case Kind::InvalidType:
      return fmt::format("invalid type: expected struct {}", name_);
    case Kind::InvalidLength:
      // Only an expected count of 1 drops the plural: found 2 and expected 3 ends in "with 3
      // elements", expected 0 in "with 0 elements".
      return fmt::format("invalid length {}, expected struct {} with {} element{}", found_, name_,
                         expected_, expected_ == 1 ? "" : "s");
    case Kind::MissingField:
      return fmt::format("missing field `{}`", name_);
    case Kind::InvalidField:
      return fmt::format("invalid type for field `{}`: expected a string", name_);
  }
  // Reached only when kind_ holds none of the four listed kinds.
  return {};
}

}  // namespace vornek::events
