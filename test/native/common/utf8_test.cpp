#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utf8_test {

using vornek::common::utf8_lossy;
using vornek::common::utf8_valid;

// Each ill-formed sequence is one replacement character: the longest start of a character
// that was cut short, else a single byte.
TEST(Utf8, LossyAndValid) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII", "plain", "plain"},
      {"empty", "", ""},
      {"every length of character", "\x7F\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"byte never used", "\xFF", r},
      {"lead byte cut short by the end", "ab\xE2\x82", "ab" + r},
      {"lead byte cut short by ASCII",
       "\xE2\x82"
       "A",
       r + "A"},
      {"four-byte character cut short", "\xF0\x9F\x98", r},
      {"overlong two-byte form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead byte F5", "\xF5\x80", r + r},
      {"two bad leads in a row", "\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(utf8_valid(c.bytes), c.bytes == c.text);
  }
}

}  // namespace utf8_test
