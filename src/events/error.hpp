#pragma once
// EventError: why a JSON value could not be read as an event record. The registered readers
// drop it (try_deserialize_event answers none); StopEvent::deserialize_from_value answers it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornek::events {

class EventError {
 public:
  enum class Kind : std::uint8_t {
    InvalidType,    //!< neither an object nor an array
    InvalidLength,  //!< an array with more or fewer elements than the record has fields
    MissingField,   //!< an object without one of the record's fields
    InvalidField,   //!< a field whose value does not fit it
  };

  //! `record` is the record's name, e.g. "StopEvent".
  static EventError invalid_type(std::string_view record);
  static EventError invalid_length(std::string_view record, std::size_t found,
                                   std::size_t expected);
  static EventError missing_field(std::string_view field);
  //! A text field given something other than a string.
  static EventError invalid_field(std::string_view field);

  Kind kind() const noexcept { return kind_; }
  //! The kind's English message with its values filled in, e.g. "missing field `result`".
  std::string message() const;

 private:
  EventError(Kind kind, std::string_view name, std::size_t found, std::size_t expected)
      : name_(name), found_(found), expected_(expected), kind_(kind) {}

  std::string name_;  // record or field name
  std::size_t found_ = 0;
  std::size_t expected_ = 0;
  Kind kind_;
};

}  // namespace vornek::events
