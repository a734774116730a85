/*
 * Checks the JSON text reader mostly through from_text: tables pair an input with the exact
 * failure message, or with none where the text is accepted. The nesting tests describe small
 * records and sums to the codec, since the depth limit treats a value that is read and a value
 * that is skipped differently. The float tests compare two routes to one answer: lists on the
 * short path against the general one, plain_float against std::from_chars, and reads helped by
 * pre_read_floats against reads without it. Those comparisons go by bit pattern where a rounding
 * or sign difference would otherwise pass unseen.
 */
#include "codec/text_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/record.hpp"

namespace text_reader_test {

namespace {

using vornek::codec::from_text;
using vornek::codec::JsonValue;

struct SyntaxCase {
  const char* label;
  // A std::string rather than a pointer, because one row is built at run time from 400 nines.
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

// The whole message is compared, position included, so a change that reports the same error one
// byte earlier or later fails here.
TEST(CodecTextReader, SyntaxTable) {
  for (const auto& c : kSyntaxCases) {
    SCOPED_TRACE(c.label);
    auto result = from_text<JsonValue>(c.input);
    if (c.message) {
      // ASSERT leaves the test when a bad text is accepted, so error() is not asked of a result
      // that holds a value.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // an error to print.
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

// Wraps the number 1 in depth pairs of open and close: nested(2, "[", "]") gives "[[1]]". The text
// is depth * (open + close) + 1 bytes long, which the expected columns below build on; depth 0
// gives just "1".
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
// The tag argument carries only the type, so one overload per record can stand beside the others
// without an object being built.
constexpr auto codec_record(std::type_identity<Holder>) {
  using namespace vornek::codec::fields;
  // The key "value" may be absent: the rows that hold only "other" are accepted as a Holder when
  // their depth allows it.
  return record("Holder", defaulted("value", &Holder::value));
}

// Pins the limit from both sides: 127 open containers pass and the 128th fails at its opening
// bracket, so the depth of 130 reports the same column as 128.
TEST(CodecTextReader, NestingLimit) {
  struct Row {
    const char* label;
    std::string text;
    // Chooses the target type: Holder, whose own brace takes up one level, or a bare JsonValue.
    bool as_holder;
    const char* message;  //!< nullptr: accepted
  };
  // The columns follow from the opening texts. An object level opens with the five bytes {"a": so
  // the 128th brace is at 127 * 5 + 1 = 636. The record rows start with nine bytes, {"value": or
  // {"other": and the 127th bracket after them, the 128th container open, is at 9 + 127 = 136.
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
    // Stays empty when the text is accepted, so one comparison after the branches serves both
    // kinds of row.
    std::string message;
    if (row.as_holder) {
      auto r = from_text<Holder>(row.text);
      if (!r) message = r.error().message();
    } else {
      auto r = from_text<JsonValue>(row.text);
      if (!r) message = r.error().message();
    }
    // A null message becomes "" first, because comparing a std::string with a null pointer is
    // undefined.
    EXPECT_EQ(message, row.message ? row.message : "");
  }
}

// For the depth of skipped values: a sum kept aside until its tag is read, the same inside a
// record, and a sum without a tag.
struct Bare {};
// Gives the sums below a member that is read at any depth, deep, next to unknown keys such as
// "extra" that are skipped. Leaving out deep is accepted, which lets the skipping rows go without
// it.
struct Pair {
  std::uint32_t left = 0;
  JsonValue deep;
};
constexpr auto codec_record(std::type_identity<Pair>) {
  using namespace vornek::codec::fields;
  return record("Pair", field("left", &Pair::left), defaulted("deep", &Pair::deep));
}
// A type of its own instead of an alias, so that codec_enum can be overloaded for it; the
// inherited constructors let it be made from either alternative.
struct Shape : std::variant<Bare, Pair> {
  using variant::variant;
};
// The member "type" picks the alternative, and "pair" picks Pair. The tag may come after the other
// members, as a row below has it, so those members have to wait until it is found.
constexpr auto codec_enum(std::type_identity<Shape>) {
  using namespace vornek::codec::fields;
  return internally_tagged("Shape", "type", unit_variant<Bare>("bare"),
                           struct_variant<Pair>("pair", "Pair"));
}
// Puts a Shape one level down, to show that members set aside still count their depth from the top
// of the input and not from the Shape's own brace.
struct Outer {
  Shape inner;
};
constexpr auto codec_record(std::type_identity<Outer>) {
  using namespace vornek::codec::fields;
  return record("Outer", field("inner", &Outer::inner));
}
// Has no tag, so the value itself must show which alternative fits: an object for Pair, a bare
// number for the other.
struct Guess : std::variant<Pair, std::uint32_t> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Guess>) {
  using namespace vornek::codec::fields;
  return untagged("Guess", struct_variant<Pair>("pair", "Pair"),
                  newtype_variant<std::uint32_t>("count"));
}

// Unbounded lifts the limit only from values whose content is dropped; what ends up in the result
// still stops at the 128th level. Counted applies the limit to both.
TEST(CodecTextReader, SkippedDepthTable) {
  using vornek::codec::ReadOptions;
  using vornek::codec::SkippedDepth;
  // The target type as a run-time value, so that rows for different types can share one table.
  enum class As { Any, Holder, Shape, Outer, Guess };
  struct Row {
    const char* label;
    std::string text;
    As as;
    // Stated in the rows because the default matters: NestingLimit passes no options, and its
    // skipped value of 127 arrays is refused.
    SkippedDepth skipped;
    const char* message;  //!< nullptr: accepted
  };
  constexpr auto kCounted = SkippedDepth::Counted;
  constexpr auto kUnbounded = SkippedDepth::Unbounded;
  // 401 bytes long: 200 opening brackets, the 1 and 200 closing ones.
  const std::string deep200 = nested(200, "[", "]");
  // Deep enough that a skipper which called itself once per bracket would need 100000 frames at
  // the same time.
  const std::string deep100k = nested(100000, "[", "]");
  // Columns add up from the pieces. The value read after a skipped one: 9 bytes of {"other": then
  // 401 skipped, 9 of ,"value": and 127 brackets give 546. The bad key: 150 openings of 6 bytes
  // put {1:2} at 901, so its 1 is at 902. Set aside: the 31 bytes up to "deep": and 127 brackets
  // give 158. Untagged: 17 bytes come before the brackets, so Counted stops at 17 + 127 = 144,
  // while Unbounded reports the mismatch at the end of the object, 17 + 255 + 1 = 273.
  const Row rows[] = {
      // What is read keeps the limit, counted from the top of the input.
      {"127 read", nested(127, "[", "]"), As::Any, kUnbounded, nullptr},
      {"128 read", nested(128, "[", "]"), As::Any, kUnbounded,
       "recursion limit exceeded at line 1 column 128"},
      {"128 read as a record's field", "{\"value\":" + nested(127, "[", "]") + "}", As::Holder,
       kUnbounded, "recursion limit exceeded at line 1 column 136"},
      // An unknown key's value.
      {"200 skipped", "{\"other\":" + deep200 + "}", As::Holder, kUnbounded, nullptr},
      {"200 skipped, counted", "{\"other\":" + deep200 + "}", As::Holder, kCounted,
       "recursion limit exceeded at line 1 column 136"},
      {"100000 skipped", "{\"other\":" + deep100k + "}", As::Holder, kUnbounded, nullptr},
      {"100000 skipped, counted", "{\"other\":" + deep100k + "}", As::Holder, kCounted,
       "recursion limit exceeded at line 1 column 136"},
      {"a skipped value's depth is gone after it",
       "{\"other\":" + deep200 + ",\"value\":" + nested(126, "[", "]") + "}", As::Holder,
       kUnbounded, nullptr},
      {"a value read after a skipped one still stops at 128",
       "{\"other\":" + deep200 + ",\"value\":" + nested(127, "[", "]") + "}", As::Holder,
       kUnbounded, "recursion limit exceeded at line 1 column 546"},
      // A skipped value is checked as JSON all the way down.
      {"skipped, a bracket closed by a brace",
       "{\"other\":" + std::string(200, '[') + "1" + std::string(199, ']') + "}", As::Holder,
       kUnbounded, "expected `,` or `]` at line 1 column 410"},
      {"skipped, a misspelt literal deep down", "{\"other\":" + std::string(100000, '[') + "trxe",
       As::Holder, kUnbounded, "expected ident at line 1 column 100012"},
      {"skipped, the text ends deep down", "{\"other\":" + std::string(100000, '['), As::Holder,
       kUnbounded, "EOF while parsing a list at line 1 column 100009"},
      {"skipped, a trailing comma deep down", "{\"other\":" + std::string(200, '[') + "1,]",
       As::Holder, kUnbounded, "trailing comma at line 1 column 212"},
      {"skipped, a key that is no string deep down, on line 2",
       "{\"other\":\n" + nested(150, "[{\"a\":", "}]").replace(900, 1, "{1:2}"), As::Holder,
       kUnbounded, "key must be a string at line 2 column 902"},
      // Members kept aside until the tag is known, then read again from their places.
      {"set aside: 200 skipped", "{\"type\":\"pair\",\"extra\":" + deep200 + ",\"left\":1}",
       As::Shape, kUnbounded, nullptr},
      {"set aside: 200 skipped, counted",
       "{\"type\":\"pair\",\"extra\":" + deep200 + ",\"left\":1}", As::Shape, kCounted,
       "recursion limit exceeded at line 1 column 150"},
      {"set aside: 200 skipped before the tag",
       "{\"extra\":" + deep200 + ",\"left\":1,\"type\":\"pair\"}", As::Shape, kUnbounded, nullptr},
      {"set aside: 128 read", "{\"type\":\"pair\",\"left\":1,\"deep\":" + nested(127, "[", "]") + "}",
       As::Shape, kUnbounded, "recursion limit exceeded at line 1 column 158"},
      {"set aside inside a record: 127 read",
       "{\"inner\":{\"type\":\"pair\",\"left\":1,\"deep\":" + nested(125, "[", "]") + "}}",
       As::Outer, kUnbounded, nullptr},
      {"set aside inside a record: 128 read",
       "{\"inner\":{\"type\":\"pair\",\"left\":1,\"deep\":" + nested(126, "[", "]") + "}}",
       As::Outer, kUnbounded, "recursion limit exceeded at line 1 column 166"},
      {"set aside: a bracket closed by a brace deep down",
       "{\"type\":\"pair\",\"extra\":" + std::string(200, '[') + "1" + std::string(199, ']') +
           "},\"left\":1}",
       As::Shape, kUnbounded, "expected `,` or `]` at line 1 column 424"},
      // A sum without a tag reads its value with each variant: a skipped key may be deep, a
      // read value too deep for every variant matches none, as from a JsonValue.
      {"untagged: 200 skipped", "{\"left\":1,\"extra\":" + deep200 + "}", As::Guess, kUnbounded,
       nullptr},
      {"untagged: 128 read", "{\"left\":1,\"deep\":" + nested(127, "[", "]") + "}", As::Guess,
       kUnbounded, "data did not match any variant of untagged enum Guess at line 1 column 273"},
      {"untagged: 128 read, counted", "{\"left\":1,\"deep\":" + nested(127, "[", "]") + "}",
       As::Guess, kCounted, "recursion limit exceeded at line 1 column 144"},
  };
  // Generic because from_text returns a different result type for each target; success becomes the
  // empty string.
  auto message_of = [](const auto& result) {
    return result ? std::string() : result.error().message();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ReadOptions options{.skipped_depth = row.skipped};
    std::string message;
    // The target is a template argument and must be known at compile time, so the switch turns the
    // row's value into one of five instantiations.
    switch (row.as) {
      case As::Any:
        message = message_of(from_text<JsonValue>(row.text, options));
        break;
      case As::Holder:
        message = message_of(from_text<Holder>(row.text, options));
        break;
      case As::Shape:
        message = message_of(from_text<Shape>(row.text, options));
        break;
      case As::Outer:
        message = message_of(from_text<Outer>(row.text, options));
        break;
      case As::Guess:
        message = message_of(from_text<Guess>(row.text, options));
        break;
    }
    EXPECT_EQ(message, row.message ? row.message : "");
  }
}

TEST(CodecTextReader, ShortInputsFailFast) {
  // Ten bytes can open ten arrays or start a list of ten thousand elements in the reader's
  // eyes; nothing is sized from what the text seems to promise.
  const char* inputs[] = {"[[[[[[[[[[", "[0,0,0,0,0", "{\"a\":[[[[[", "[1e999999]"};
  // One time budget covers the four inputs together. A steady clock keeps a change of the system
  // time out of the measurement.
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
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(value);
  const auto& a = *value;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_float());  // -0 is the float minus zero
  // 2^64 - 1, the largest unsigned 64-bit value. On a way through double it would round up to
  // 2^64, so this shows that integers keep their digits.
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());  // an exponent makes a float
  EXPECT_EQ(a[6].get<std::string>(), "a\xc3\xa9\n");
}

// A list of floats reads its numbers on a short path; a list of optional floats reads each
// element the general way. Both must give the same bits, or fail with the same message.
template <class Float>
void expect_lists_agree(const std::string& text) {
  SCOPED_TRACE(text);
  const auto fast = from_text<std::vector<Float>>(text);
  const auto general = from_text<std::vector<std::optional<Float>>>(text);
  // Exactly one side has failed if this trips, so the message printed is taken from the side that
  // holds no value.
  ASSERT_EQ(fast.has_value(), general.has_value())
      << (fast ? general.error().message() : fast.error().message());
  if (!fast) {
    EXPECT_EQ(fast.error().message(), general.error().message());
    // Both failed alike, so there are no lists left to compare.
    return;
  }
  using Bits = std::conditional_t<sizeof(Float) == 4, std::uint32_t, std::uint64_t>;
  ASSERT_EQ(fast->size(), general->size());
  for (std::size_t i = 0; i < fast->size(); ++i) {
    ASSERT_TRUE((*general)[i].has_value());
    // Compared as bits because == takes 0.0 and -0.0 for equal, and the sign of zero has to
    // survive on both paths.
    EXPECT_EQ(std::bit_cast<Bits>((*fast)[i]), std::bit_cast<Bits>(*(*general)[i]))
        << "element " << i;
  }
}

TEST(CodecTextReader, FloatListsReadAsTheirElementsDo) {
  // Fractions and exponents take the short path; integers (whose conversion to a float differs),
  // malformed numbers and other values must fall back to the general one at the same place.
  const char* const elements[] = {
      // fractions and exponents, the short path's own
      "1.5", "-0.0", "0.1", "-0.30000000000000004", "1e5", "1E+5", "2.5e-3", "-1.25E2", "0e0",
      "1.00000001490116119384765625", "3.4028234663852886e38", "1e-400", "4.9e-324",
      // integers, in and beyond the integer ranges
      "3", "-7", "0", "-0", "16777217", "9007199254740993", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809",
      // out of range, malformed, and not numbers
      "1e400", "-1e400", "01.5", "-01.5", ".5", "1.", "1.5e", "1.5e+", "1.5E-", "--1.5", "+1.5",
      "nan", "inf", "-inf", "infinity", "1.5.3", "1.5e3.5", "1.5x", "0x1p3", "\"x\"", "true",
      "[1.5]", "{}",
  };
  for (const char* element : elements) {
    const std::string e = element;
    // The element stands alone, between spaces, twice in a row, after a plain float and again on a
    // new line, and in a list that is never closed. The fourth form makes the fallback start in
    // the middle of a list: for 01.5 it is "[2.5,01.5,\n01.5]", where an error must still name the
    // right line and column.
    for (const std::string& text : {"[" + e + "]", "[ " + e + " ]", "[" + e + "," + e + "]",
                                    "[2.5," + e + ",\n" + e + "]", "[" + e}) {
      expect_lists_agree<float>(text);
      expect_lists_agree<double>(text);
    }
  }
}

// The short path's own conversion must give from_chars's bits for every number it takes: short
// and long digit runs, powers of ten on both sides of its limits, and leading zeros.
TEST(CodecTextReader, PlainFloatsConvertAsFromChars) {
  std::vector<std::string> numbers;
  // A xorshift generator: the state must not be zero, since shifts and xors would keep it zero for
  // good. The fixed seed lets a failing run be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  char buffer[64];
  for (int i = 0; i < 200000; ++i) {
    // A 53-bit whole number is scaled by 2^-53 and then by 2^(40 - k), with k from 0 to 79, so
    // magnitudes range from just under 2^40 down to far below one.
    const double magnitude = std::ldexp(static_cast<double>(next() >> 11), -53 - static_cast<int>(next() % 80) + 40);
    const double value = (next() & 1) ? -magnitude : magnitude;
    // Shortest forms of doubles and of floats, and every digit count from 1 to 19.
    const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminator, so the returned pointer marks the end of the text.
    numbers.emplace_back(buffer, shortest.ptr);
    // Narrowing to float first gives shorter digit runs than the double's own form.
    const auto as_float = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value));
    numbers.emplace_back(buffer, as_float.ptr);
    const int digits = 1 + static_cast<int>(next() % 19);
    std::string fraction = "0.";
    // About half of the numbers get a whole part of up to three digits. With 19 digits after the
    // point that makes 22, more than 64 bits can hold.
    if (next() & 1) fraction = std::to_string(next() % 1000) + ".";
    for (int d = 0; d < digits; ++d) fraction += static_cast<char>('0' + next() % 10);
    // Exponents run from -30 to 29, which reaches past 10^22, the largest power of ten a double
    // holds exactly, on both sides.
    if (next() & 1) fraction += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
    numbers.push_back(std::move(fraction));
  }
  // Cases at the limits of exact arithmetic: 2^53 and 2^53 + 1 as digits, 10^22 against 10^23, and
  // digit runs that go beyond 64 bits once the zero after the point is counted. The last one must
  // keep its minus sign although its value is zero.
  for (const char* edge : {"9007199254740992.0", "9007199254740993.0", "0.9007199254740993",
                           "1.0e22", "1.0e23", "1.5e-22", "1.5e-23", "0.0000000000000000001",
                           "1234567890123456789.0", "12345678901234567890.0", "-0.0e5"})
    numbers.emplace_back(edge);
  for (const std::string& number : numbers) {
    vornek::codec::TextReader reader(number);
    const std::optional<double> fast = reader.plain_float();
    double expected = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), expected);
    // The shortest form of a value may have neither point nor exponent. Such a number is an
    // integer to the reader, and plain_float must leave it alone although from_chars converts it.
    const bool is_float = number.find_first_of(".eE") != std::string::npos;
    if (ec != std::errc{} || ptr != number.data() + number.size() || !is_float) {
      EXPECT_FALSE(fast.has_value()) << number;
      continue;
    }
    ASSERT_TRUE(fast.has_value()) << number;
    // Equal bits, not nearly equal values: an error of one unit in the last place fails.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(expected)) << number;
  }
}

// Float lists read ahead, the text cut into any number of shares, must read exactly as the text
// read without them: the same values, or the same failure at the same place. Brackets inside
// strings and keys, lists that are not all plain floats, and broken lists must not mislead it.
TEST(CodecTextReader, PreReadFloatListsReadAsWithout) {
  using Lists = std::map<std::string, std::vector<std::vector<float>>>;
  using Doubles = std::vector<std::vector<double>>;
  // The 3.5e38 row lies beyond the largest float but well within double. Values read ahead are
  // kept as doubles, so narrowing them must end as the direct read of a float does.
  const std::string texts[] = {
      R"({"a":[[1.5,2.5],[0.1, -3e2 ],[],[ 0.25 ]],"b":[[-0.4307887554168701,0.1]]})",
      R"({"[1.5,2.5]":[[1.5,2.5]],"x":[[0.5]]})",
      R"({"[1.5,2.5]":[[1.5,2.5]],"x":[["[0.5]"]]})",
      R"({"a":[[1.5,2.5,],[1.5]]})",
      R"({"a":[[1.5 2.5]]})",
      R"({"a":[[1.5,2.5]])",
      R"({"a":[[1.5,2.5)",
      R"({"a":[[1.5,"x"]]})",
      R"({"a":[[1,2.5],[2.5,1]]})",
      R"({"a":[[1e400,1.5]],"b":[[1.5,1e-400]]})",
      R"({"a":[[3.5e38,-3.5e38]]})",
      R"({"a":[[1.5,2.5]],"a":[[0.5]]})",
      "{\"a\":[\n[1.5,\n2.5]\t,\r\n[0.5]\n]}",
      R"({"a":[[1.5,2.5]]} [0.5])",
      R"({"a":[[01.5]]})",
      R"({"a":[[1.5,-]]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto plain = from_text<Lists>(text);
    const auto plain_doubles = from_text<Doubles>(text);
    // With text.size() shares a share is one byte, so no list fits inside one and each is cut.
    for (std::size_t shares : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()}) {
      vornek::codec::PreReadFloats pre_read{.text = text, .lists = {}};
      // Rounded up so that the shares cover the whole text. Sixteen bytes in 3 shares give pieces
      // of 6, starting at 0, 6 and 12, and the last one's end, 18, lies past the text. Asked for
      // 7, pieces of 3 bytes need only six rounds.
      const std::size_t share = (text.size() + shares - 1) / shares;
      for (std::size_t from = 0; from < text.size(); from += share) {
        // Walking the shares from left to right joins their lists in the order of the text.
        auto lists = vornek::codec::TextReader::pre_read_floats(text, from, from + share);
        std::move(lists.begin(), lists.end(), std::back_inserter(pre_read.lists));
      }
      const auto ahead = from_text<Lists>(text, {.pre_read = &pre_read});
      // The share count is printed on failure because the trace names only the text.
      ASSERT_EQ(ahead.has_value(), plain.has_value()) << shares;
      if (!plain) {
        EXPECT_EQ(ahead.error().message(), plain.error().message());
      } else {
        ASSERT_EQ(ahead->size(), plain->size());
        for (const auto& [key, lists] : *plain) {
          const auto& other = ahead->at(key);
          ASSERT_EQ(other.size(), lists.size());
          for (std::size_t i = 0; i < lists.size(); ++i) {
            ASSERT_EQ(other[i].size(), lists[i].size());
            // Bits again, so that a zero of the wrong sign or a value rounded twice does not pass.
            for (std::size_t j = 0; j < lists[i].size(); ++j)
              EXPECT_EQ(std::bit_cast<std::uint32_t>(other[i][j]), std::bit_cast<std::uint32_t>(lists[i][j]));
          }
        }
      }
      const auto ahead_doubles = from_text<Doubles>(text, {.pre_read = &pre_read});
      ASSERT_EQ(ahead_doubles.has_value(), plain_doubles.has_value());
      if (!plain_doubles) EXPECT_EQ(ahead_doubles.error().message(), plain_doubles.error().message());
      else EXPECT_EQ(*ahead_doubles, *plain_doubles);
      // Another text, even an equal one elsewhere, takes nothing from them.
      const std::string copy = text;
      // The positions in pre_read belong to one text in memory; copy has the same bytes at another
      // address.
      const auto elsewhere = from_text<Lists>(copy, {.pre_read = &pre_read});
      EXPECT_EQ(elsewhere.has_value(), plain.has_value());
    }
  }
  // Found where they are, and nowhere else.
  const std::string text = R"(["[0.5]", [1.5, 2.5], [3], [0.25,], [0.125]])";
  // The scan does not tell strings from structure, so "[0.5]" inside the quotes counts as a list.
  // [3] is left out as it holds an integer, and [0.25,] because of its trailing comma.
  const auto lists = vornek::codec::TextReader::pre_read_floats(text, 0, text.size());
  ASSERT_EQ(lists.size(), 3u);  // the one in the string, the two whole lists of floats
  // open is the index of the bracket and end is one past the closing one: here 2 and 7, so the
  // substring has 5 characters.
  EXPECT_EQ(text.substr(lists[0].open, lists[0].end - lists[0].open), "[0.5]");
  EXPECT_EQ(text.substr(lists[1].open, lists[1].end - lists[1].open), "[1.5, 2.5]");
  EXPECT_EQ(lists[1].values, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(text.substr(lists[2].open, lists[2].end - lists[2].open), "[0.125]");
}

}  // namespace

}  // namespace text_reader_test
