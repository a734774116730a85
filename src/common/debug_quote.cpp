/*
 * Builds double-quoted debug text in two ways. The first walks bytes and recognises only ASCII and
 * the two-byte C1 controls, so it needs no character tables. The second decodes UTF-8 and asks ICU
 * about each character from U+0080 up. Both send ASCII through the same escaping switch, so they
 * agree on that range.
 */
#include "common/debug_quote.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vornek::common {

namespace {

void escape_codepoint_into(std::string& out, std::uint32_t c) {
  out += fmt::format("\\u{{{:x}}}", c);
}

// The escape of one ASCII character, or the character itself.
void quote_ascii_into(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        escape_codepoint_into(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

bool prints_as_is(UChar32 c) {
  // Asked before the category, because a combining mark such as U+0301 would otherwise reach the
  // default case and count as printable.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

}  // namespace

void debug_quote_into(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      quote_ascii_into(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F are control characters too, two bytes in UTF-8.
      escape_codepoint_into(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string debug_quote_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  while (next < length) {
    const std::int32_t start = next;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    const std::string_view encoded = text.substr(start, next - start);
    // A negative c marks an ill-formed sequence. It must be caught before the c < 0x80 test, which
    // it would also pass.
    if (c < 0 || (c >= 0x80 && prints_as_is(c))) {
      out += encoded;  // printable, or not UTF-8 at all: as it stands
    } else if (c < 0x80) {
      quote_ascii_into(out, static_cast<unsigned char>(c));
    } else {
      escape_codepoint_into(out, static_cast<std::uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace vornek::common
