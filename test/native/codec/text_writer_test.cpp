#include "codec/text_writer.hpp"

#include <gtest/gtest.h>

namespace text_writer_test {

namespace {

// One byte at a time, as JSON text escapes it.
std::string quoted_bytewise(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

TEST(TextWriter, QuotesEveryByteAtEveryPlaceOfAWord) {
  // Each byte value at each offset of texts that span whole words and a tail, beside bytes that
  // need no escape on both sides (0x1f and 0x20, 0x21 around the quote, 0x5b and 0x5d around the
  // backslash, bytes of 0x80 and more), so that a word test that misses one or finds one where
  // there is none shows.
  for (std::size_t length : {1u, 7u, 8u, 9u, 17u}) {
    for (std::size_t offset = 0; offset < length; ++offset) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[offset] = static_cast<char>(byte);
        std::string out = "prefix";
        vornek::codec::append_quoted(out, text);
        ASSERT_EQ(out, "prefix" + quoted_bytewise(text))
            << "length " << length << " offset " << offset << " byte " << byte;
      }
    }
  }
  const std::string mixed = "\x7f\x80\xff \x1f\" \\\n\xc3\xa9 \x01 tail of some length";
  std::string out;
  vornek::codec::append_quoted(out, mixed);
  EXPECT_EQ(out, quoted_bytewise(mixed));
}

}  // namespace text_writer_test
