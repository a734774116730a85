/*
 * Checks three views of the same UTF-8 rules on whole strings: the repaired text, a yes or no on
 * validity, and the position and length of the first fault. The tables concentrate on how many
 * bytes one replacement covers, since that is where decoders differ.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace utf8_test {

using vornek::common::utf8_fault;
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
  // E2 82 is a proper start of a character, so both bytes share one replacement. In E0 80 AF the
  // 80 cannot follow E0, so no start is longer than one byte and each byte gets its own. The
  // literal before "A" is split because A is a hex digit and would be read into the escape.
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
    // Repair changes a string exactly when it is ill-formed, so unchanged text doubles as the
    // expected validity.
    EXPECT_EQ(utf8_valid(c.bytes), c.bytes == c.text);
  }
}

// The first fault: where it starts and how many bytes its replacement stands for, no length
// for a character the end cuts short.
TEST(Utf8, FirstFault) {
  struct Case {
    const char* label;
    std::string bytes;
    std::optional<std::size_t> index;
    std::optional<std::size_t> length;
  };
  // E2 82 at the end has no length, as more bytes might complete it; followed by A it is a fault
  // of length 2. C1 begins no character, so it has length 1 even as the last byte.
  const Case cases[] = {
      {"well-formed", "a\xC2\x80\xF0\x9F\x98\x80", std::nullopt, std::nullopt},
      {"stray continuation byte", "ab\x80z", 2, 1},
      {"byte never used", "\xFF", 0, 1},
      {"bad lead at the very end", "a\xC1", 1, 1},
      {"cut short by the end", "ab\xE2\x82", 2, std::nullopt},
      {"four-byte lead alone at the end", "\xF0", 0, std::nullopt},
      {"cut short by ASCII",
       "\xE2\x82"
       "A",
       0, 2},
      {"overlong form", "\xE0\x80\xAF", 0, 1},
      {"past U+10FFFF", "x\xF4\x90\x80\x80", 1, 1},
      {"first of two faults",
       "\xC3"
       "A\xFF",
       0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto fault = utf8_fault(c.bytes);
    ASSERT_EQ(fault.has_value(), c.index.has_value());
    // The well-formed row has no fault to look into.
    if (!fault) continue;
    EXPECT_EQ(fault->index, *c.index);
    EXPECT_EQ(fault->length, c.length);
  }
}

}  // namespace utf8_test
