#pragma once
// Case-insensitive comparisons of ASCII protocol text (URL schemes, header units), where the
// letters outside ASCII have no case to fold.

#include <cstddef>
#include <string>
#include <string_view>

namespace vornek::common {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `lower_prefix`, given in lower case, ignoring the case of ASCII
// letters in `text`.
constexpr bool starts_with_ascii_nocase(std::string_view text,
                                        std::string_view lower_prefix) noexcept {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

//! `text` with its ASCII letters in lower case; every other byte as it is.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

//! Whether `a` and `b` are equal when the case of ASCII letters is ignored.
constexpr bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vornek::common
