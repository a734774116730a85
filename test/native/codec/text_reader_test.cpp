#include "codec/text_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace text_reader_test {

namespace {

using vornek::codec::from_text;
using vornek::codec::JsonValue;

struct SyntaxCase {
  const char* label;
  std::string input;
  const char* message;  //!< nullptr: the text is accepted
};

// Read as "any JSON value", so only the syntax rules apply.
const SyntaxCase kSyntaxCases[] = {
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
    {"end inside a list", "[1, 2", "EOF while parsing a list at line 1 column 5"},
    {"end after a comma in a list", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"end inside an object", R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
    {"end after a key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {"end inside a string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {"end inside a literal", "tru", "EOF while parsing a value at line 1 column 3"},
    {"no colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"no comma in a list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"no comma in an object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {"misspelt literal", "trxe", "expected ident at line 1 column 3"},
    {"misspelt null", "nul1", "expected ident at line 1 column 4"},
    {"no value", "x", "expected value at line 1 column 1"},
    {"closing bracket for a value", "[1,]", "trailing comma at line 1 column 4"},
    {"comma before closing brace", R"({"a":1,})", "trailing comma at line 1 column 8"},
    {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
    {"key after comma not a string", R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
    {"unknown escape", R"("\x")", "invalid escape at line 1 column 3"},
    {"leading zero", "01", "invalid number at line 1 column 2"},
    {"no digit after point", "1.", "invalid number at line 1 column 2"},
    {"no digit after exponent", "1e+", "invalid number at line 1 column 3"},
    {"minus alone", "-", "invalid number at line 1 column 1"},
    {"plus sign", "+1", "expected value at line 1 column 1"},
    {"too large for a double", "1e400", "number out of range at line 1 column 5"},
    {"too large, many digits", "-" + std::string(400, '9'),
     "number out of range at line 1 column 401"},
    {"tiny reads as zero", "1e-400", nullptr},
    {"lone trailing surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7"},
    {"leading surrogate without partner", R"("\ud800x")",
     "lone leading surrogate in hex escape at line 1 column 8"},
    {"leading surrogate with a non-trailing partner", R"("\ud800\u0041")",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"surrogate pair", R"("\ud83d\ude00")", nullptr},
    {"hex escape cut short", R"("\u12")", "unexpected end of hex escape at line 1 column 6"},
    {"raw control character", "\"a\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"raw newline in a string", "[\n\"a\nb\"]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 2"},
    {"invalid UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"valid UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", nullptr},
    {"text after the value", "1 2", "trailing characters at line 1 column 3"},
    {"second value after an object", "{} {}", "trailing characters at line 1 column 4"},
    {"position on a later line", "[\n  1,\n  x]", "expected value at line 3 column 3"},
    {"white space everywhere", " [ 1 , { \"a\" : [ ] } ]\r\n\t", nullptr},
};

TEST(CodecTextReader, SyntaxTable) {
  for (const auto& c : kSyntaxCases) {
    SCOPED_TRACE(c.label);
    auto result = from_text<JsonValue>(c.input);
    if (c.message) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

std::string nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// A record whose one field is any JSON value, and which skips unknown keys.
struct Holder {
  JsonValue value;
};
constexpr auto codec_record(std::type_identity<Holder>) {
  using namespace vornek::codec::fields;
  return record("Holder", defaulted("value", &Holder::value));
}

TEST(CodecTextReader, NestingLimit) {
  struct Row {
    const char* label;
    std::string text;
    bool as_holder;
    const char* message;  //!< nullptr: accepted
  };
  const Row rows[] = {
      {"127 arrays", nested(127, "[", "]"), false, nullptr},
      {"128 arrays", nested(128, "[", "]"), false, "recursion limit exceeded at line 1 column 128"},
      {"130 arrays", nested(130, "[", "]"), false, "recursion limit exceeded at line 1 column 128"},
      {"127 objects", nested(127, "{\"a\":", "}"), false, nullptr},
      {"128 objects", nested(128, "{\"a\":", "}"), false,
       "recursion limit exceeded at line 1 column 636"},
      // The record's own object counts: 1 + 126 = 127 open at once.
      {"126 inside a record field", "{\"value\":" + nested(126, "[", "]") + "}", true, nullptr},
      {"127 inside a record field", "{\"value\":" + nested(127, "[", "]") + "}", true,
       "recursion limit exceeded at line 1 column 136"},
      {"127 inside a skipped value", "{\"other\":" + nested(127, "[", "]") + "}", true,
       "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string message;
    if (row.as_holder) {
      auto r = from_text<Holder>(row.text);
      if (!r) message = r.error().message();
    } else {
      auto r = from_text<JsonValue>(row.text);
      if (!r) message = r.error().message();
    }
    EXPECT_EQ(message, row.message ? row.message : "");
  }
}

TEST(CodecTextReader, ShortInputsFailFast) {
  // Ten bytes can open ten arrays or start a list of ten thousand elements in the reader's
  // eyes; nothing is sized from what the text seems to promise.
  const char* inputs[] = {"[[[[[[[[[[", "[0,0,0,0,0", "{\"a\":[[[[[", "[1e999999]"};
  auto start = std::chrono::steady_clock::now();
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(from_text<std::vector<JsonValue>>(input));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(CodecTextReader, DecodedStringsAndNumbers) {
  auto value = from_text<JsonValue>(
      R"([0, -0, 18446744073709551615, -9223372036854775808, 1.5, 2e3, "a\u00e9\n"])");
  ASSERT_TRUE(value);
  const auto& a = *value;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_float());  // -0 is the float minus zero
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());  // an exponent makes a float
  EXPECT_EQ(a[6].get<std::string>(), "a\xc3\xa9\n");
}

}  // namespace

}  // namespace text_reader_test
