#pragma once
// The JSON text form of floats: the shortest decimal that reads back as the same value, written
// as a plain decimal with ".0" on whole numbers ("3.0", "0.001") and with an exponent only when
// the decimal point would sit far from the digits ("1e-7", "1.5e16", "1e300").

#include <string>

namespace vornek::codec {

//! Appends a finite 64-bit float; NaN and infinities are written as null.
void append_f64(std::string& out, double value);
//! Appends a finite 32-bit float by its own shortest digits ("0.1", not "0.10000000149011612").
void append_f32(std::string& out, float value);
//! Appends the debug text of a 64-bit float, as results print their numbers: the same digits,
//! but small values take an exponent from below 0.0001 ("1e-5", where JSON has "0.00001");
//! NaN and the infinities are written as "NaN", "inf" and "-inf".
void append_f64_debug(std::string& out, double value);
//! Appends a 32-bit float as a plain decimal of its shortest digits, never with an exponent and
//! without ".0" on whole numbers ("60", "0.5", "60.000004", "-0"), as messages that quote a
//! caller's value show it; NaN and the infinities are written as "NaN", "inf" and "-inf".
void append_f32_plain(std::string& out, float value);

inline std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}
inline std::string format_f64_debug(double value) {
  std::string out;
  append_f64_debug(out, value);
  return out;
}
inline std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

inline std::string format_f32_plain(float value) {
  std::string out;
  append_f32_plain(out, value);
  return out;
}

}  // namespace vornek::codec
