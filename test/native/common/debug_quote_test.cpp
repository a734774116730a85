#include "common/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace debug_quote_test {

namespace {

using vornek::common::debug_quote;
using vornek::common::debug_quote_unicode;

struct Case {
  std::string_view text, plain, unicode;
};

// Both forms share the escapes of ASCII and the C1 controls; only the Unicode form escapes
// the other characters that do not print and the combining marks.
TEST(DebugQuote, EscapesWhatDoesNotShowAsItself) {
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a \"b\" \\ c", R"("a \"b\" \\ c")", R"("a \"b\" \\ c")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")", R"("\0\t\r\n")"},
      {"\x01\x1f\x7f\u0085", R"("\u{1}\u{1f}\u{7f}\u{85}")", R"("\u{1}\u{1f}\u{7f}\u{85}")"},
      {"e\u0301", "\"e\u0301\"", R"("e\u{301}")"},
      {"\u00a0\u200b\u00ad\u2028\u2029\ufeff", "\"\u00a0\u200b\u00ad\u2028\u2029\ufeff\"",
       R"("\u{a0}\u{200b}\u{ad}\u{2028}\u{2029}\u{feff}")"},
      {"\ue000\U0010fffd\U000e0001", "\"\ue000\U0010fffd\U000e0001\"",
       R"("\u{e000}\u{10fffd}\u{e0001}")"},
      {"é 日本 😀 ẞ", "\"é 日本 😀 ẞ\"", "\"é 日本 😀 ẞ\""},
      // Bytes that are not UTF-8 pass as they stand.
      {"a\xff\xc3", "\"a\xff\xc3\"", "\"a\xff\xc3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(debug_quote(c.text), c.plain);
    EXPECT_EQ(debug_quote_unicode(c.text), c.unicode);
  }
}

}  // namespace

}  // namespace debug_quote_test
