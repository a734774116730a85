#pragma once
// The float text of result summaries ("cost=Some(0.25)"): the shortest digits that read back as
// the same value, as in JSON text (float_text.hpp), but with an exponent already below 1e-4
// ("1e-5") and from 1e16 ("1.5e16"); whole numbers keep ".0".

#include <string>

namespace vornek::codec {

//! Appends a finite 64-bit float; NaN and infinities are written as null.
void append_f64_summary(std::string& out, double value);

inline std::string format_f64_summary(double value) {
  std::string out;
  append_f64_summary(out, value);
  return out;
}

}  // namespace vornek::codec
