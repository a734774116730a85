#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace vornek::common {

namespace {

// The length of the well-formed character at `at`, or 0 when none starts there; `bad_prefix`
// is then the number of bytes that one replacement character stands for (at least 1).
std::size_t utf8_char_length(std::string_view s, std::size_t at, std::size_t& bad_prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  bad_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte narrows for the leads that could otherwise form an overlong
  // form, a surrogate or a value past U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= s.size()) {
      bad_prefix = k;
      return 0;
    }
    const std::uint8_t b = byte(at + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      bad_prefix = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_char_length(bytes, at, bad);
    if (n == 0) {
      // A lead byte whose continuation bytes all fit up to the end was cut short, not broken.
      const auto lead = static_cast<std::uint8_t>(bytes[at]);
      const bool cut = lead >= 0xC2 && lead <= 0xF4 && at + bad == bytes.size();
      return Utf8Fault{at, cut ? std::nullopt : std::optional<std::size_t>(bad)};
    }
    at += n;
  }
  return std::nullopt;
}

bool utf8_valid(std::string_view bytes) {
  return !utf8_fault(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_char_length(bytes, at, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      at += bad;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace vornek::common
