#include "common/white_space.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace white_space_test {

namespace {

using vornek::common::is_unicode_white_space;
using vornek::common::trim_unicode_white_space;

TEST(WhiteSpace, TrimmingTakesWholeWhiteSpaceCharactersOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\n a b \v\f", "a b"},
      {"\u3000\u00a0\u0085a\u2029\u205f\u1680", "a"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are not white space
      {"\xe0\x80\xa0x\xc0\xa0", "\xe0\x80\xa0x\xc0\xa0"},  // overlong spaces are no characters
      {"\xa0x\x80\x80", "\xa0x\x80\x80"},  // stray continuation bytes stop the trimming
      {"x\xe3\x80", "x\xe3\x80"},          // an ideographic space cut short
      {"\u2000\u200a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
  }
}

TEST(WhiteSpace, ThePropertyHoldsForExactlyTwentyFiveCharacters) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

}  // namespace

}  // namespace white_space_test
