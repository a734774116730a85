#include "codec/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornek::codec {

namespace {

// The shortest digits that read back as `value` (finite): std::to_chars in scientific form gives
// them ("1.2345e+02"). `point` is the place of the decimal point relative to their start
// (value = 0.d1d2... * 10^point).
template <class F>
void shortest_float_digits(F value, bool& negative, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  point = std::atoi(std::string(sci.substr(e_at + 1)).c_str()) + 1;
}

// Lays out the shortest digits of a finite value by these rules:
// - the whole number fits in `max_point` digits: the digits, zeros, ".0";
// - the point falls inside the digits: "12.345";
// - a small number whose point is at most `min_point` places before the digits: "0.00123";
// - otherwise an exponent without "+": "1e-7", "1.5e16".
template <class F>
void append_float(std::string& out, F value, int max_point, int min_point) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  bool negative = false;
  std::string digits;
  int point = 0;
  shortest_float_digits(value, negative, digits, point);
  int length = static_cast<int>(digits.size());
  if (negative) out += '-';
  if (length <= point && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= max_point) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (min_point < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double value) {
  append_float(out, value, 16, -5);
}
void append_f32(std::string& out, float value) {
  append_float(out, value, 13, -6);
}
void append_f64_debug(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_float(out, value, 16, -4);
  }
}

void append_f32_plain(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  bool negative = false;
  std::string digits;
  int point = 0;
  shortest_float_digits(value, negative, digits, point);
  const int length = static_cast<int>(digits.size());
  if (negative) out += '-';
  if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
}

}  // namespace vornek::codec
