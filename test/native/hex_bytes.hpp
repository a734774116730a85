#pragma once
// Bytes written in a test as hex digit pairs, "cc c8" -> {0xcc, 0xc8}: blanks between pairs are
// for the reader. A character that is neither fails the test's fixture at once.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit in a byte fixture: " + std::string(1, c));
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in a byte fixture");
  return out;
}

}  // namespace vornek::testing
