/*
 * Pins the text that MediaError gives for oversized and for invalid media by comparing whole
 * strings row by row.
 */
#include "llm/media_error.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace media_error_test {

using vornek::llm::MediaError;

TEST(MediaError, Message) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    MediaError error;
    std::string message;
  };
  // Sizes are printed as plain unsigned decimals, so the largest 64-bit value keeps its twenty
  // digits, and a limit of zero is formatted like any other. The optional second argument of
  // invalid stays out of message(), so the row with a note expects the first text alone.
  const Case cases[] = {
      {"too large", MediaError::too_large(20'000'001, 20'000'000),
       "media too large: 20000001 bytes (max 20000000)"},
      {"sizes of zero", MediaError::too_large(0, 0), "media too large: 0 bytes (max 0)"},
      {"largest sizes, all twenty digits", MediaError::too_large(kMax, kMax - 1),
       "media too large: 18446744073709551615 bytes (max 18446744073709551614)"},
      {"invalid", MediaError::invalid("not a PNG"), "invalid media: not a PNG"},
      {"invalid, empty message keeps the blank", MediaError::invalid(""), "invalid media: "},
      {"line breaks and quotes as they are", MediaError::invalid("bad \"moov\"\natom"),
       "invalid media: bad \"moov\"\natom"},
      {"the note never shows", MediaError::invalid("x", "decoder said so"), "invalid media: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace media_error_test
