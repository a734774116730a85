#pragma once
// The value of one hexadecimal digit, shared by the readers of UUIDs, escapes (%XX, \uXXXX,
// <0xNN>) and addresses.

namespace vornek::common {

//! The value of a hex digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vornek::common
