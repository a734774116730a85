/*
 * Feeds small JSON inputs to the readers of model capabilities, prices, error replies and
 * architecture probes, and compares each outcome as one string, so that a wrong value and a
 * changed message fail alike. Capabilities and model prices are read from an already parsed
 * JsonValue; the other readers work on text and report positions. A pricing entry stops after its
 * own value and leaves the rest to its caller, while the error body and the probe take a whole
 * text and refuse anything after it. Mostly the cases are table rows, whose label names the one
 * that failed.
 */
#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "codec/text_reader.hpp"
#include "llm/arch_probe.hpp"
#include "llm/error_body.hpp"
#include "llm/model_info_codec.hpp"
#include "../codec_outcome.hpp"

namespace model_info_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using vornek::codec::TextReader;
using namespace vornek::llm;

// One row per input and the outcome: "=" and what was read as compact text (fields in
// declaration order, absent values as null), or the whole failure message. Value readers get
// the JsonValue the text parses to, and their messages carry no position; text readers get the
// text, and theirs end with the line and column.
using Row = codec_test_support::OutcomeRow;

using codec_test_support::expect_outcomes;
using codec_test_support::outcome;

// Ten of the twelve flags, without vision and embeddings and without braces, so that the test can
// wrap them into an object that lacks exactly those two.
constexpr const char* kAllFlags =
    R"("chat":true,"streaming":true,"tool_use":true,"structured_output":true,)"
    R"("image_generation":true,"video_generation":true,"text_to_speech":true,)"
    R"("speech_to_text":true,"audio_generation":true,"three_d_generation":true)";

// Each flag is required and must be a real boolean. A wrong type is reported ahead of missing
// fields: {"chat":1} names the integer although eleven flags are absent. An unknown key such as
// toolUse is skipped whatever its value. An array is read by position in declaration order, so the
// first true lands in chat and the last in three_d_generation.
const Row kCapabilityRows[] = {
    {"twelve flags, unknown keys skipped",
     R"({"chat":true,"streaming":false,"tool_use":true,"structured_output":false,)"
     R"("vision":true,"image_generation":false,"embeddings":true,"video_generation":false,)"
     R"("text_to_speech":true,"speech_to_text":false,"audio_generation":true,)"
     R"("three_d_generation":false,"toolUse":1})",
     R"(={"chat":true,"streaming":false,"tool_use":true,"structured_output":false,)"
     R"("vision":true,"image_generation":false,"embeddings":true,"video_generation":false,)"
     R"("text_to_speech":true,"speech_to_text":false,"audio_generation":true,)"
     R"("three_d_generation":false})"},
    {"eleven flags",
     R"({"vision":true,"embeddings":true,"chat":true,"streaming":true,)"
     R"("tool_use":true,"structured_output":true,"image_generation":true,)"
     R"("video_generation":true,"text_to_speech":true,"speech_to_text":true,)"
     R"("audio_generation":true})",
     "missing field `three_d_generation`"},
    // The flags between them given: the missing ones are reported in declaration order.
    {"vision and embeddings missing", nullptr, "missing field `vision`"},
    {"a flag given as 1", R"({"chat":1})", "invalid type: integer `1`, expected a boolean"},
    {"a flag given as a string", R"({"chat":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {"array of twelve", "[true,false,false,false,false,false,false,false,false,false,false,true]",
     R"(={"chat":true,"streaming":false,"tool_use":false,"structured_output":false,)"
     R"("vision":false,"image_generation":false,"embeddings":false,"video_generation":false,)"
     R"("text_to_speech":false,"speech_to_text":false,"audio_generation":false,)"
     R"("three_d_generation":true})"},
    {"array of eleven", "[true,true,true,true,true,true,true,true,true,true,true]",
     "invalid length 11, expected struct ModelCapabilities with 12 elements"},
    {"null", "null", "invalid type: null, expected struct ModelCapabilities"},
};

TEST(ModelInfo, CapabilitiesTable) {
  // Two flags are missing but the message names only vision, the earlier one in declaration order.
  const std::string lacking_two = std::string("{") + kAllFlags + "}";
  for (const auto& row : kCapabilityRows) {
    SCOPED_TRACE(row.label);
    // The null input marks the row whose text is put together at run time. It has to be replaced
    // before the string is built, since a std::string cannot be made from a null pointer.
    const std::string input = row.input ? row.input : lacking_two;
    EXPECT_EQ(outcome(ModelCapabilities::deserialize(JsonValue::parse(input))), row.outcome);
  }
}

// Every price is optional in an object, so {} gives four nulls, and null in place of the object
// means no pricing at all. Integers are widened, 3 to 3.0, and no range is enforced: zero and -1
// are kept. The array form is stricter and needs all four places, so [1,2,3] fails although an
// object may leave out per_second.
const Row kPricingRows[] = {
    {"image price only", R"({"per_image":0.04})",
     R"(={"input_per_million":null,"output_per_million":null,"per_image":0.04,"per_second":null})"},
    {"empty object", "{}",
     R"(={"input_per_million":null,"output_per_million":null,"per_image":null,"per_second":null})"},
    {"null is no pricing", "null", "=null"},
    {"integer, zero and negative prices",
     R"({"input_per_million":3,"output_per_million":0,)"
     R"("per_second":-1})",
     R"(={"input_per_million":3.0,"output_per_million":0.0,"per_image":null,"per_second":-1.0})"},
    {"camelCase key skipped", R"({"inputPerMillion":3})",
     R"(={"input_per_million":null,"output_per_million":null,"per_image":null,"per_second":null})"},
    {"a price as a string", R"({"per_image":"3"})", "invalid type: string \"3\", expected f64"},
    {"array of four", "[1,2,null,null]",
     R"(={"input_per_million":1.0,"output_per_million":2.0,"per_image":null,"per_second":null})"},
    {"array of three", "[1,2,3]", "invalid length 3, expected struct ModelPricing with 4 elements"},
};

TEST(ModelInfo, PricingTable) {
  expect_outcomes(kPricingRows, &ModelInfoPricing::deserialize);
}

// A pricing entry is read where a text reader stands; these rows read a whole text, and then
// check that only white space is left, as the single-price reply's reader does.
const Row kEntryRows[] = {
    {"the token prices as integers", R"({"input_per_million":3,"output_per_million":15})",
     R"(={"input_per_million":3.0,"output_per_million":15.0,"per_image":null,"per_second":null})"},
    {"image price null, unknown keys skipped",
     R"({"per_image":null,"input_per_million":0.5,"output_per_million":1.5,"x":{"y":[]}})",
     R"(={"input_per_million":0.5,"output_per_million":1.5,"per_image":null,"per_second":null})"},
    {"output price missing", R"({"input_per_million":3})",
     "missing field `output_per_million` at line 1 column 23"},
    {"both token prices missing", R"({"per_image":1})",
     "missing field `input_per_million` at line 1 column 15"},
    {"per_second twice, the same value", R"({"per_second":1,"per_second":1})",
     "duplicate field `per_second` at line 1 column 28"},
    {"a price as a string", "{\n\"input_per_million\":\"3\"}",
     "invalid type: string \"3\", expected f64 at line 2 column 23"},
    {"array of two", "[1,2]",
     "invalid length 2, expected struct PricingEntry with 4 elements at line 1 column 5"},
    {"array of four", "[1,2,null,0.25]",
     R"(={"input_per_million":1.0,"output_per_million":2.0,"per_image":null,"per_second":0.25})"},
    {"array with a null token price", "[null,2,null,null]",
     "invalid type: null, expected f64 at line 1 column 5"},
    {"array of five", "[1,2,null,null,5]", "trailing characters at line 1 column 16"},
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"text after the value", R"({"input_per_million":1,"output_per_million":2} x)",
     "trailing characters at line 1 column 48"},
};

// Unlike the model prices above, an entry must have both token prices. Columns count from 1 and
// tell where reading stopped: a missing field is reported at the closing brace, column 23 for
// {"input_per_million":3}, and a repeated key at its closing quote, column 28, before its second
// value is read.
TEST(ModelInfo, PricingEntryTable) {
  for (const auto& row : kEntryRows) {
    SCOPED_TRACE(row.label);
    TextReader reader(row.input);
    auto entry = PricingEntry::deserialize(reader);
    if (entry) {
      // The rest of the text is checked only after a successful read, so an earlier failure keeps
      // its own message. A failure here replaces the entry, and both kinds then go through the
      // same comparison.
      if (auto rest = reader.finish(); !rest) entry = std::unexpected(rest.error());
    }
    EXPECT_EQ(outcome(entry), row.outcome);
  }
}

// The pricing document reads entries one after another from the same reader.
TEST(ModelInfo, PricingEntryLeavesTheReaderAfterItsValue) {
  // The first entry is an object and the second an array, so both forms are checked for stopping
  // right after their closing bracket. Reading too little or too much would upset the
  // next_element() that follows.
  TextReader reader(R"([{"input_per_million":1,"output_per_million":2},[3,4,5,null]])");
  ASSERT_TRUE(reader.begin_array());
  // next_element() has to come before each entry: it moves to the next value and tells whether
  // there is one.
  ASSERT_TRUE(*reader.next_element());
  auto first = PricingEntry::deserialize(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PricingEntry{1, 2, std::nullopt, std::nullopt}));
  ASSERT_TRUE(*reader.next_element());
  auto second = PricingEntry::deserialize(reader);
  ASSERT_TRUE(second);
  // The array's third place is per_image, hence 5 there, and the null in the fourth leaves
  // per_second empty.
  EXPECT_EQ(*second, (PricingEntry{3, 4, 5, std::nullopt}));
  // At the closing bracket the answer is false. Only then is the array ended, and finish()
  // confirms that nothing follows it.
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.end_array());
  EXPECT_TRUE(reader.finish());
}

// The two whole-text readers. Their outcome: "=" and the one field (none: "=null").
TEST(ModelInfo, ErrorBodyAndArchProbeTables) {
  // The error text is required and must be a string. For an object in its place the position is
  // column 9, the colon, because the type is refused before the brace at column 10 is consumed.
  // The extra brace in the last row is the 14th character, just after a complete object.
  const Row error_rows[] = {
      {"error and more keys", R"({"code":5,"error":"no such run","detail":{"a":[]}})",
       "=no such run"},
      {"error an object", R"({"error":{"message":"m"}})",
       "invalid type: map, expected a string at line 1 column 9"},
      {"message only", R"({"message":"m"})", "missing field `error` at line 1 column 15"},
      {"array of one string", R"( ["e"] )", "=e"},
      {"empty array", "[]",
       "invalid length 0, expected struct ErrorBody with 1 element at line 1 "
       "column 2"},
      {"plain text", "Bad Gateway", "expected value at line 1 column 1"},
      {"text after the value", R"({"error":"e"}})", "trailing characters at line 1 column 14"},
  };
  for (const auto& row : error_rows) {
    SCOPED_TRACE(row.label);
    auto body = ErrorBody::deserialize(row.input);
    EXPECT_EQ(body ? "=" + body->error : body.error().message(), row.outcome);
  }
  const Row probe_rows[] = {
      {"empty object", "{}", "=null"},
      {"null name", R"({"model_type":null})", "=null"},
      {"empty array", "[]", "=null"},
      {"name among other keys",
       R"({"architectures":["X"],"hidden_size":64,"model_type":"llama","rope":{"a":[1,{}]}})",
       "=llama"},
      {"array of the name", R"(["gpt2"])", "=gpt2"},
      {"array of two", R"(["gpt2",1])", "trailing characters at line 1 column 9"},
      {"name a number", R"({"model_type":5})",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {"text after the brace", "{} \n x", "trailing characters at line 2 column 2"},
      {"white space around", " \t{}\r\n", "=null"},
  };
  for (const auto& row : probe_rows) {
    SCOPED_TRACE(row.label);
    auto probe = ArchProbe::deserialize(row.input);
    // Three results share one string: the failure message, the name behind "=", or "=null" for no
    // name. A model type spelled "null" would look the same as none, so a row with that name would
    // prove nothing.
    std::string got = !probe              ? probe.error().message()
                      : probe->model_type ? "=" + *probe->model_type
                                          : std::string("=null");
    EXPECT_EQ(got, row.outcome);
  }
}

}  // namespace

}  // namespace model_info_test
