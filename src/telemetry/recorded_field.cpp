/*
 * Turns field values into plain text and keeps owned copies of them. The RecordedValue constructor
 * copies or renders what the given value only borrows, view() lends that copy out again, and
 * text() passes the view to append_value_text, so recorded and fresh values share one text form.
 */
#include "telemetry/recorded_field.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vornek::telemetry {

namespace {

void append_float(double value, std::string& out) {
  auto start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // "{}" writes 1.0 as "1": add the fraction digit so that a float never reads as an integer.
  std::string_view written(out.data() + start, out.size() - start);
  // The "n" covers "nan" and "inf", which take no fraction; 1e+20 passes by its "e", while "-0"
  // becomes "-0.0".
  if (written.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_rendered(const void* object, std::string& out) {
  out += *static_cast<const std::string*>(object);
}

}  // namespace

void append_value_text(const FieldValue& value, std::string& out) {
  switch (value.kind()) {
    case FieldValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case FieldValue::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", value.as_int());
      return;
    case FieldValue::Kind::UInt:
      fmt::format_to(std::back_inserter(out), "{}", value.as_uint());
      return;
    case FieldValue::Kind::Float:
      append_float(value.as_float(), out);
      return;
    case FieldValue::Kind::Text:
      out += value.as_text();
      return;
    case FieldValue::Kind::Display:
      value.display_to(out);
      return;
  }
}

// For text and displays scalar_ still refers to the caller's borrowed data, so view() must not
// return it for those kinds.
RecordedValue::RecordedValue(const FieldValue& value) : scalar_(value), kind_(value.kind()) {
  if (kind_ == FieldValue::Kind::Text) {
    text_ = value.as_text();
  } else if (kind_ == FieldValue::Kind::Display) {
    value.display_to(text_);
  }
}

FieldValue RecordedValue::view() const noexcept {
  switch (kind_) {
    case FieldValue::Kind::Text:
      return FieldValue(text_);
    case FieldValue::Kind::Display:
      return FieldValue::displayed(&text_, append_rendered);
    default:
      return scalar_;
  }
}

std::string RecordedValue::text() const {
  std::string out;
  append_value_text(view(), out);
  return out;
}

}  // namespace vornek::telemetry
