/*
 * Checks decoding of UTF-8 that arrives in pieces, where a character may be cut between two of
 * them. A decoder appends finished text to the caller's string and holds back the bytes of a
 * character still incomplete, which the next piece completes or contradicts. The one-shot
 * utf8_lossy serves as the yardstick: however the bytes are cut, the joined output must equal its
 * result. The tail function is tested by itself, for how many last bytes could still become a
 * character.
 */
#include "common/utf8_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace utf8_decoder_test {

using vornek::common::utf8_incomplete_tail;
using vornek::common::utf8_lossy;
using vornek::common::Utf8Decoder;

const std::string kReplacement = "\xEF\xBF\xBD";

// The text of `bytes` fed to one decoder in the pieces that `cuts` (sorted offsets) make.
std::string decode_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts,
                             std::string* held = nullptr) {
  Utf8Decoder decoder;
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // With cuts out of order, cut - at would wrap around and the piece would run to the end of the
    // bytes.
    decoder.decode(std::string_view(bytes).substr(at, cut - at), out);
    at = cut;
  }
  decoder.decode(std::string_view(bytes).substr(at), out);
  // The held bytes are read after the last piece, since they are not part of the returned text.
  if (held) *held = std::string(decoder.held());
  return out;
}

TEST(Utf8Decoder, IncompleteTail) {
  struct Case {
    const char* label;
    std::string bytes;
    std::size_t tail;
  };
  // A tail counts only if more bytes could complete it. E2 82 may still become a euro sign, so it
  // counts 2, but ED A0 can begin no valid character, so waiting is pointless and it counts 0.
  const Case cases[] = {
      {"ASCII", "abc", 0},
      {"empty", "", 0},
      {"whole euro sign", "\xE2\x82\xAC", 0},
      {"lead of two", "a\xC3", 1},
      {"lead of three", "a\xE2", 1},
      {"two of three", "a\xE2\x82", 2},
      {"three of four", "\xF0\x9F\x98", 3},
      {"one of four", "\xF0", 1},
      {"a byte no character begins with", "a\xFF", 0},
      {"a second byte that cannot follow the lead (surrogate)", "\xED\xA0", 0},
      {"overlong lead", "\xC0", 0},
      {"stray continuation bytes", "\x80\x80\x80", 0},
      {"a whole four-byte character", "\xF0\x9F\x98\x80", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail);
  }
}

// Characters of 2, 3 and 4 bytes, invalid bytes and a surrogate, cut into two and three pieces
// at every place: the text is always what the whole bytes decode to in one go.
TEST(Utf8Decoder, EverySplitGivesTheTextOfTheWhole) {
  // The sequence ends with a whole character, so nothing stays held at the end and the output can
  // equal that of utf8_lossy, which also replaces a cut-off tail.
  const std::string bytes =
      "a\xC3\xA9"          // é, 2 bytes
      "\xE2\x82\xAC"       // €, 3 bytes
      "\xF0\x9F\x98\x80"   // an emoji, 4 bytes
      "\xFF"               // never valid
      "\xE2\x82"           // cut short by ASCII
      "z\xED\xA0\x80"      // a surrogate
      "\xF4\x8F\xBF\xBF";  // U+10FFFF
  const std::string whole = utf8_lossy(bytes);
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decode_in_pieces(bytes, {i}), whole);
    // Starting at j = i and running to the size itself makes empty pieces in front, in the middle
    // and at the end part of the test.
    for (std::size_t j = i; j <= bytes.size(); ++j) {
      SCOPED_TRACE(j);
      ASSERT_EQ(decode_in_pieces(bytes, {i, j}), whole);
    }
  }
}

TEST(Utf8Decoder, CharactersCutAtEveryInnerByteArriveWhole) {
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      SCOPED_TRACE(cut);
      Utf8Decoder decoder;
      std::string out;
      decoder.decode(ch.substr(0, cut), out);
      EXPECT_EQ(out, "");
      EXPECT_EQ(decoder.held(), ch.substr(0, cut));
      decoder.decode(ch.substr(cut), out);
      EXPECT_EQ(out, ch);
      EXPECT_EQ(decoder.held(), "");
    }
  }
  // One byte per piece.
  EXPECT_EQ(decode_in_pieces("\xF0\x9F\x98\x80", {1, 2, 3}), "\xF0\x9F\x98\x80");
}

TEST(Utf8Decoder, HeldBytesThatTheNextPieceContradictsBecomeOneReplacement) {
  struct Case {
    const char* label;
    std::string first;
    std::string second;
    std::string text;
    std::string held;
  };
  // Held bytes that fail become one replacement together, and the new piece is then judged afresh.
  // In the surrogate row ED is held, A0 cannot follow it, so ED gives one replacement and the
  // stray A0 and 80 give one each: three in all.
  const Case cases[] = {
      {"ASCII after a lead", "\xE2\x82", "A", kReplacement + "A", ""},
      {"a new lead after a lead", "\xC3", "\xC3\xA9", kReplacement + "\xC3\xA9", ""},
      {"a surrogate's second byte", "\xED", "\xA0\x80", kReplacement + kReplacement + kReplacement,
       ""},
      {"an empty piece keeps what is held", "\xE2", "", "", "\xE2"},
      {"a piece that still does not finish the character", "\xF0", "\x9F\x98", "",
       "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Utf8Decoder decoder;
    std::string out;
    decoder.decode(c.first, out);
    decoder.decode(c.second, out);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(decoder.held(), c.held);
  }
}

TEST(Utf8Decoder, ABodyEndingInsideACharacterLeavesItHeld) {
  std::string held;
  // The cut falls between E2 and 82, so the held bytes must grow from one to two across the
  // pieces.
  EXPECT_EQ(decode_in_pieces("ok\xE2\x82", {3}, &held), "ok");
  EXPECT_EQ(held, "\xE2\x82");
}

}  // namespace utf8_decoder_test
