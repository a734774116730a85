/*
 * Checks how a completion request and a list of chat messages are read from JSON, as objects and
 * as positional arrays, and how float settings look when written back. Tables pair an input with
 * the expected text; run_rows fills in the shared members, parses the input, calls the reader it
 * was given and compares the outcome text with the row. Success and failure share one comparison,
 * because a success starts with "=" and a failure is the bare message. Rows hold no mutable state,
 * so their order does not matter. The float test stands apart because it looks at the read request
 * itself.
 */
#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "llm/complete_request_codec.hpp"
#include "../codec_outcome.hpp"

namespace complete_request_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using namespace vornek::llm;

// One row per input: JSON text, parsed to the JsonValue the reader takes (as JavaScript's
// request object arrives), and the outcome: "=" and what was read as compact text (fields in
// declaration order, absent settings as null, byte strings as arrays of bytes), or the whole
// failure message. In the input, $B stands for the members every request needs but the two
// byte strings.
using Row = codec_test_support::OutcomeRow;

// Has no surrounding braces, so a row can write `{$B,...}` and go on with its own members. A row
// that names `tags`, `stop` or `messages` again puts that key in the object twice and counts on
// the later one being kept: if the first were kept, the row with `"tags":[]` would read an empty
// map and succeed.
constexpr std::string_view kBase =
    R"("envelope_version":1,"model_id":"m","messages":[],"stop":[],"tags":{})";
// Shared by three rows: settings left out, settings given as null, and the ten-element array. All
// must read to the same request, with empty byte strings shown as `[]`.
constexpr const char* kEmptyRequest =
    R"(={"envelope_version":1,"model_id":"m","messages":[],"max_tokens":null,)"
    R"("temperature":null,"top_p":null,"stop":[],"response_format_json":[],"extra_json":[],)"
    R"("tags":{}})";

using codec_test_support::outcome;

// Read is called as a plain function on the parsed JsonValue, so a static member function fits.
// Its result type may differ between tables as long as outcome can turn it into text.
template <class Read>
void run_rows(std::span<const Row> rows, Read read) {
  for (const auto& row : rows) {
    // Adds the row's label to a failure message; without it, a mismatch inside the loop would not
    // tell which row broke.
    SCOPED_TRACE(row.label);
    // The row is const, so the substitution works on a copy.
    std::string input = row.input;
    // Replaces the first `$B` alone, which is enough because no row holds two. Inputs without it,
    // such as the array forms, pass through unchanged.
    if (auto at = input.find("$B"); at != std::string::npos) input.replace(at, 2, kBase);
    EXPECT_EQ(outcome(read(JsonValue::parse(input))), row.outcome);
  }
}

// The rows fix which failure wins. A wrong type is reported ahead of a missing field, so
// `messages` as a string hides the absent `model_id`; among missing fields the first in
// declaration order is named, `model_id` before `stop`. Integers out of range give "invalid value"
// (4294967296), while a float form gives "invalid type" (4294967296.0). In the array form all ten
// positions must be there, with null for an absent setting: nine or eleven elements fail.
const Row kRequestRows[] = {
    {"empty conversation and byte strings", R"({$B,"response_format_json":"","extra_json":""})",
     kEmptyRequest},
    {"a byte string as text or as bytes",
     R"({$B,"response_format_json":"{}","extra_json":[123,125]})",
     R"(={"envelope_version":1,"model_id":"m","messages":[],"max_tokens":null,)"
     R"("temperature":null,"top_p":null,"stop":[],"response_format_json":[123,125],)"
     R"("extra_json":[123,125],"tags":{}})"},
    {"every field, unknown keys skipped",
     R"({"seed":7,"envelope_version":4294967295,"model_id":"m","max_tokens":4294967295,)"
     R"("temperature":1,"top_p":0.5,"stop":["a","b"],"response_format_json":"","extra_json":"",)"
     R"("tags":{"b":"2","a":"1"},"messages":[{"role":"r","text":"t","content_json":"1"}]})",
     R"(={"envelope_version":4294967295,"model_id":"m",)"
     R"("messages":[{"role":"r","text":"t","content_json":[49]}],"max_tokens":4294967295,)"
     R"("temperature":1.0,"top_p":0.5,"stop":["a","b"],"response_format_json":[],)"
     R"("extra_json":[],"tags":{"a":"1","b":"2"}})"},
    {"settings null",
     R"({$B,"response_format_json":"","extra_json":"","max_tokens":null,)"
     R"("temperature":null,"top_p":null})",
     kEmptyRequest},
    {"stop missing",
     R"({"envelope_version":1,"model_id":"m","messages":[],"tags":{},)"
     R"("response_format_json":"","extra_json":""})",
     "missing field `stop`"},
    {"model_id and stop missing",
     R"({"envelope_version":1,"messages":[],"tags":{},)"
     R"("response_format_json":"","extra_json":""})",
     "missing field `model_id`"},
    {"messages a string and model_id missing",
     R"({"envelope_version":1,"messages":"hi","stop":[],"tags":{},)"
     R"("response_format_json":"","extra_json":""})",
     "invalid type: string \"hi\", expected a sequence"},
    {"max_tokens above u32",
     R"({$B,"response_format_json":"","extra_json":"","max_tokens":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"max_tokens 2^32 as JavaScript sends it",
     R"({$B,"response_format_json":"","extra_json":"","max_tokens":4294967296.0})",
     "invalid type: floating point `4294967296.0`, expected u32"},
    {"max_tokens negative", R"({$B,"response_format_json":"","extra_json":"","max_tokens":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"max_tokens a fraction", R"({$B,"response_format_json":"","extra_json":"","max_tokens":2.5})",
     "invalid type: floating point `2.5`, expected u32"},
    {"envelope_version null", R"({"envelope_version":null})", "invalid type: null, expected u32"},
    {"temperature a string",
     R"({$B,"response_format_json":"","extra_json":"","temperature":"hot"})",
     "invalid type: string \"hot\", expected f32"},
    {"a tag that is not a string",
     R"({$B,"response_format_json":"","extra_json":"","tags":{"a":1}})",
     "invalid type: integer `1`, expected a string"},
    {"tags an array", R"({$B,"response_format_json":"","extra_json":"","tags":[]})",
     "invalid type: sequence, expected a map"},
    {"a stop that is not a string",
     R"({$B,"response_format_json":"","extra_json":"","stop":["a",1]})",
     "invalid type: integer `1`, expected a string"},
    {"stop a string", R"({$B,"response_format_json":"","extra_json":"","stop":"a"})",
     "invalid type: string \"a\", expected a sequence"},
    {"a byte of 256", R"({$B,"response_format_json":[123,256],"extra_json":""})",
     "invalid value: integer `256`, expected u8"},
    {"a byte given as a fraction", R"({$B,"response_format_json":"","extra_json":[1.5]})",
     "invalid type: floating point `1.5`, expected u8"},
    {"a byte string as a number", R"({$B,"response_format_json":5,"extra_json":""})",
     "invalid type: integer `5`, expected byte array"},
    {"a byte string null", R"({$B,"response_format_json":null,"extra_json":""})",
     "invalid type: null, expected byte array"},
    {"a message's failure as it is",
     R"({$B,"response_format_json":"","extra_json":"",)"
     R"("messages":[{"role":"r","text":"t"}]})",
     "missing field `content_json`"},
    {"array of ten, settings null", R"([1,"m",[],null,null,null,[],"","",{}])", kEmptyRequest},
    {"array of nine", R"([1,"m",[],null,null,null,[],"",""])",
     "invalid length 9, expected struct CompleteRequest with 10 elements"},
    {"array of eleven", R"([1,"m",[],null,null,null,[],"","",{},null])",
     "invalid length 11, expected fewer elements in array"},
    {"array of three", R"([1,"m",[]])",
     "invalid length 3, expected struct CompleteRequest with 10 elements"},
    {"a string", R"("x")", "invalid type: string \"x\", expected struct CompleteRequest"},
};

TEST(CompleteRequest, RequestTable) {
  run_rows(kRequestRows, &CompleteRequest::deserialize);
}

// A 32-bit setting is kept as the nearest float; the value form widens it to a double.
TEST(CompleteRequest, FloatSettingsWidenInTheValueForm) {
  // Joined by hand, since the `$B` marker is replaced in run_rows and this test does not go
  // through it.
  std::string input =
      std::string("{") + std::string(kBase) +
      R"(,"response_format_json":"","extra_json":"","temperature":0.7,"top_p":1e39})";
  auto request = CompleteRequest::deserialize(JsonValue::parse(input));
  // Stops the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(request);
  // The `f` suffix matters: the nearest float to 0.7 equals 0.699999988079071 as a double, so
  // comparing with the double 0.7 would fail.
  EXPECT_EQ(request->temperature, 0.7f);
  const JsonValue written = vornek::codec::to_value(*request);
  // Shows the widened double's own digits; text of "0.7" here would mean the float had been
  // rounded to short decimal form before writing.
  EXPECT_EQ(written["temperature"].dump(), "0.699999988079071");
  EXPECT_EQ(written["top_p"], JsonValue());  // beyond f32: infinity, written as null
}

// Inputs are lists, so a bad element fails the whole read, and its message carries no index. Text
// in `content_json` becomes its bytes without being parsed: `"[]"` gives 91 and 93, the same as
// the array `[91,93]`. `text` is not filled in from `content_json`, so the row whose content holds
// a text member still fails on the missing field.
const Row kMessageRows[] = {
    {"content as text", R"([{"role":"user","text":"hi","content_json":"[]"}])",
     R"(=[{"role":"user","text":"hi","content_json":[91,93]}])"},
    {"content as bytes, an unknown key skipped",
     R"([{"role":"user","text":"hi","content_json":[91,93],"name":"n"}])",
     R"(=[{"role":"user","text":"hi","content_json":[91,93]}])"},
    {"any role", R"([{"role":"","text":"","content_json":""}])",
     R"(=[{"role":"","text":"","content_json":[]}])"},
    {"a byte of 256", R"([{"role":"u","text":"t","content_json":[256]}])",
     "invalid value: integer `256`, expected u8"},
    {"a negative byte", R"([{"role":"u","text":"t","content_json":[-1]}])",
     "invalid value: integer `-1`, expected u8"},
    {"a byte given as a fraction", R"([{"role":"u","text":"t","content_json":[1.5]}])",
     "invalid type: floating point `1.5`, expected u8"},
    {"a byte given as a string", R"([{"role":"u","text":"t","content_json":["a"]}])",
     "invalid type: string \"a\", expected u8"},
    {"content a number", R"([{"role":"u","text":"t","content_json":5}])",
     "invalid type: integer `5`, expected byte array"},
    {"text missing", R"([{"role":"u","content_json":"{\"text\":\"hi\"}"}])",
     "missing field `text`"},
    {"all missing", R"([{}])", "missing field `role`"},
    {"array form", R"([["user","hi","{}"]])",
     R"(=[{"role":"user","text":"hi","content_json":[123,125]}])"},
    {"array of two", R"([["user","hi"]])",
     "invalid length 2, expected struct ChatMessageWire with 3 elements"},
    {"array of four", R"([["user","hi","",""]])",
     "invalid length 4, expected fewer elements in array"},
    {"empty list", "[]", "=[]"},
    {"not a list", R"({"role":"u"})", "invalid type: map, expected a sequence"},
    {"element a number", "[5]", "invalid type: integer `5`, expected struct ChatMessageWire"},
};

TEST(CompleteRequest, MessageListTable) {
  // Reads through the list function, which is why an object on its own is refused with "expected a
  // sequence".
  run_rows(kMessageRows, &ChatMessageWire::deserialize_list);
}

}  // namespace

}  // namespace complete_request_test
