/*
 * Encodes names for URL paths and decodes %XX text. Both encoders share one segment routine; the
 * path form merely splits at slashes first, so dot segments are recognised between slashes too.
 */
#include "common/percent_encoding.hpp"

#include "common/hex_digit.hpp"

namespace vornek::common {

namespace {

bool is_unreserved_byte(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_segment(std::string& out, std::string_view segment) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  // Only a whole segment counts: ".." becomes %2E%2E, while "a.b" keeps its dot.
  const bool dot_segment = segment == "." || segment == "..";
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (!dot_segment && is_unreserved_byte(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
}

}  // namespace

std::string percent_decode_lenient(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Skips the digits just used. Decoded output is not read again: "%2541" gives "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_segment(out, text);
  return out;
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t slash = text.find('/');
    // Without a slash this takes the whole rest. Empty segments add nothing, so "a//b" and a
    // trailing slash survive.
    append_segment(out, text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    text.remove_prefix(slash + 1);
  }
}

}  // namespace vornek::common
