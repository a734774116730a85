#pragma once
// Field values the registry keeps for an open span, and the text form of any field value.

#include <string>
#include <string_view>

#include "telemetry/field.hpp"

namespace vornek::telemetry {

//! Appends the plain text of a value: "true"/"false", decimal integers, floats in their shortest
//! round-trip form with at least one fraction digit or an exponent ("1.0", "0.25", "1e+20"),
//! text as it is, a displayed object as it displays. Nothing is quoted or escaped.
void append_value_text(const FieldValue& value, std::string& out);

//! An owned copy of a field value: text is copied and a displayed object is rendered once, at
//! the time it is recorded (the object itself is only borrowed by the field).
class RecordedValue {
 public:
  explicit RecordedValue(const FieldValue& value);

  FieldValue::Kind kind() const noexcept { return kind_; }
  //! A borrowed view of the value, valid while this value lives and is not changed. A rendered
  //! display value keeps its Display kind, so that it is shown the way it was given.
  FieldValue view() const noexcept;
  //! The plain text of the value (see append_value_text).
  std::string text() const;

 private:
  FieldValue scalar_;  //!< the value itself for booleans and numbers
  std::string text_;   //!< the text, or the rendered display
  FieldValue::Kind kind_;
};

struct RecordedField {
  std::string name;
  RecordedValue value;
};

}  // namespace vornek::telemetry
