#include "common/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/ascii_case.hpp"

namespace vornek::common {

namespace {

// Every ICU string call here is made twice when its first guess is too small: once to learn the
// length it needs, once to fill a buffer of that length.
std::vector<UChar> utf8_to_utf16(std::string_view text) {
  std::vector<UChar> out(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(static_cast<std::size_t>(U_SUCCESS(status) ? length : 0));
  return out;
}

std::vector<UChar> lower_utf16(const std::vector<UChar>& text) {
  std::vector<UChar> out(text.size() + 8);
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    out.resize(static_cast<std::size_t>(U_SUCCESS(status) ? length : 0));
    return out;
  }
  return {};
}

std::string utf16_to_utf8(const std::vector<UChar>& text) {
  std::string out(text.size() * 3, '\0');  // a UTF-16 unit never needs more than 3 bytes
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(static_cast<std::size_t>(U_SUCCESS(status) ? length : 0));
  return out;
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  // Model identifiers and most keys are ASCII: no need for ICU and its three copies then. ICU
  // counts in 32-bit lengths, and lower-casing can triple a text; one too long for that (over
  // 128 MiB) gets its ASCII letters lowered only.
  constexpr std::size_t kIcuLimit = std::numeric_limits<int32_t>::max() / 16;
  if (is_ascii(text) || text.size() > kIcuLimit) return ascii_lowered(text);
  return utf16_to_utf8(lower_utf16(utf8_to_utf16(text)));
}

}  // namespace vornek::common
