/*
 * Trims white space from both ends of UTF-8 text, one whole character at a time. Each edge has a
 * helper that returns the byte length of a blank there, or 0 to stop the loop; both decode through
 * the same function and share one code point test. The result is a view into the caller's bytes.
 */
#include "common/white_space.hpp"

#include <cstddef>

namespace vornek::common {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the character a lead byte begins, 0 for a byte that begins none.
std::size_t utf8_length_of_lead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code point `character` spells when it is exactly one well-formed UTF-8 character, else
// none (U+FFFF stands for none: it is not white space).
char32_t utf8_single_character(std::string_view character) {
  constexpr char32_t kNone = 0xFFFF;
  const auto lead = static_cast<unsigned char>(character.front());
  const std::size_t length = utf8_length_of_lead(lead);
  if (length == 0 || length != character.size()) return kNone;
  if (length == 1) return lead;
  // The mask drops the length bits: E3 80 80 keeps 3 from its lead, then shifts to 0xC0 and
  // 0x3000.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(character[i]);
    if (!is_continuation(byte)) return kNone;
    value = (value << 6) | (byte & 0x3F);
  }
  // Overlong forms spell no character.
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // E0 80 A0 gives 0x20, below the 0x800 that three bytes must reach, so it is no space.
  return value < kShortest[length] ? kNone : value;
}

std::size_t white_space_prefix(std::string_view text) {
  const std::size_t length = utf8_length_of_lead(static_cast<unsigned char>(text.front()));
  if (length == 0 || length > text.size()) return 0;
  return is_unicode_white_space(utf8_single_character(text.substr(0, length))) ? length : 0;
}

// Needs non-empty text, or the start index would wrap. Steps back over at most three continuation
// bytes to a possible lead; a stray one, as in 20 80, makes the length differ and stops the
// trimming.
std::size_t white_space_suffix(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  const std::string_view last = text.substr(start);
  return is_unicode_white_space(utf8_single_character(last)) ? last.size() : 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (!text.empty())
    if (const std::size_t n = white_space_prefix(text))
      text.remove_prefix(n);
    else
      break;
  while (!text.empty())
    if (const std::size_t n = white_space_suffix(text))
      text.remove_suffix(n);
    else
      break;
  return text;
}

}  // namespace vornek::common
