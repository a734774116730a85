/*
 * Runs the Anthropic reply, usage and stream event readers over tables of JSON text and compares
 * each result with one expected string. A reader's result goes through `outcome`, which folds
 * success and failure into text, so a row can pin down a whole record or a whole error message
 * with its position. Replies and stream events are read straight from text and report line and
 * column; usage is read from an already parsed value and reports none. The rows share no state and
 * can be reordered, added or removed freely.
 */
#include "llm/wire/anthropic.hpp"

#include <gtest/gtest.h>

#include <string>

#include "llm/wire/anthropic_codec.hpp"
#include "../../codec_outcome.hpp"

namespace anthropic_test {

namespace {

using vornek::codec::JsonValue;
using vornek::llm::wire::AnthropicResponse;
using vornek::llm::wire::AnthropicUsage;
using vornek::llm::wire::StreamEvent;

// A row's outcome: "=" and the record's compact text (fields in declared order, absent values as
// null), or the whole failure message.
struct Case {
  // Reaches the test log through SCOPED_TRACE when the row fails. Rows have no other identifier
  // there, so keep labels distinct within a table.
  const char* label;
  // Owned text rather than a pointer, because the nesting rows join pieces at run time. A `const
  // char*` taken from such a temporary would dangle once the table was built.
  std::string input;
  // Matched in full, not by prefix or pattern: a change in the wording of an error, in the order
  // of fields or in a column number fails the row. It owns its text for the same reason as
  // `input`, since one expected record contains generated arrays.
  std::string outcome;
};

using codec_test_support::outcome;

// Builds `depth` arrays, each inside the one before, with the innermost empty: 3 gives `[[[]]]`.
// Depth must be at least 1 to yield a JSON value, as 0 gives an empty string, and a negative
// number would turn into a huge string length. The text is already compact, so the same call can
// serve as both input and expected output.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The expected record for several inputs that should be indistinguishable after reading: optional
// fields left out, the same fields given as null, an escaped key, trailing white space and a
// deeply nested unknown key. Sharing one constant states that those differences leave no trace in
// the record.
constexpr const char* kNoBlocks = R"(={"content":[],"model":"m","stop_reason":null,"usage":null})";
// Shared by the row that puts the type tag after the text and the row with an extra `citations`
// key, showing that neither the order of keys nor an unknown key changes the block that is read.
constexpr const char* kOneText =
    R"(={"content":[{"type":"text","text":"a"}],"model":"m","stop_reason":null,"usage":null})";

// Covers a complete reply body. An error is placed where the reader notices it. A missing field
// shows only when the object closes, so `{"model":"m"}` reports column 13, its closing brace. A
// duplicate is noticed at the end of the second key, column 23 in that row, before its value is
// read. A bad value is reported at its own last character, so `null` for `content` ends at column
// 15. When a row's input changes, count its column again by these rules.
TEST(AnthropicWire, ResponseFromBody) {
  // Opens a reply with one tool_use block whose input is `input`.
  const std::string tool_use = R"({"content":[{"type":"tool_use","id":"t","name":"f","input":)";
  // Two numeric failures differ in kind: 4294967296 is an integer out of range and gives "invalid
  // value", while 10.0 and 1e1 are floating point and give "invalid type" although they are whole.
  // In array form the fields go by position and even the optional ones must be present, so
  // `[[],"m"]` fails with length 2. A block array's tag is not counted: `["tool_use","t","f"]` has
  // length 2 of 3. In the 128-level row the text before the arrays is 59 characters long, so the
  // 125th bracket is at column 184.
  const Case cases[] = {
      {"every block kind, unknown keys skipped",
       R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
       R"({"type":"text","text":"Hi"},)"
       R"({"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[true]}},)"
       R"({"type":"thinking","thinking":"hm","signature":"s"},)"
       R"({"type":"redacted_thinking","data":"xx"}],)"
       R"("model":"claude","stop_reason":"tool_use","stop_sequence":null,)"
       R"("usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":9}})",
       R"(={"content":[{"type":"text","text":"Hi"},)"
       R"({"type":"tool_use","id":"t1","name":"f","input":{"a":[true],"b":1}},)"
       R"({"type":"thinking","thinking":"hm","signature":"s"},)"
       R"({"type":"redacted_thinking","data":"xx"}],)"
       R"("model":"claude","stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})"},
      {"empty content", R"({"content":[],"model":"m"})", kNoBlocks},
      {"null stop reason and usage",
       R"({"content":[],"model":"m","stop_reason":null,"usage":null})", kNoBlocks},
      {"no content", R"({"model":"m"})", "missing field `content` at line 1 column 13"},
      {"null content", R"({"content":null,"model":"m"})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {"no model", R"({"content":[]})", "missing field `model` at line 1 column 14"},
      {"a key in another case is another key", R"({"Content":[],"model":"m"})",
       "missing field `content` at line 1 column 26"},
      {"escapes in a key are decoded", R"({"con\u0074ent":[],"model":"m"})", kNoBlocks},
      {"a key twice", R"({"content":[],"content":[],"model":"m"})",
       "duplicate field `content` at line 1 column 23"},
      // Usage.
      {"usage with input tokens alone", R"({"content":[],"model":"m","usage":{"input_tokens":1}})",
       "missing field `output_tokens` at line 1 column 52"},
      {"usage counts at their limit",
       R"({"content":[],"model":"m","usage":{"input_tokens":4294967295,"output_tokens":0}})",
       R"(={"content":[],"model":"m","stop_reason":null,)"
       R"("usage":{"input_tokens":4294967295,"output_tokens":0}})"},
      {"negative count",
       R"({"content":[],"model":"m","usage":{"input_tokens":-1,"output_tokens":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {"count above u32",
       R"({"content":[],"model":"m","usage":{"input_tokens":4294967296,"output_tokens":0}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {"whole count with a fraction",
       R"({"content":[],"model":"m","usage":{"input_tokens":10.0,"output_tokens":0}})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 54"},
      {"whole count with an exponent",
       R"({"content":[],"model":"m","usage":{"input_tokens":1e1,"output_tokens":0}})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 53"},
      // Blocks.
      {"tool input an empty object", tool_use + R"({}}],"model":"m"})",
       R"(={"content":[{"type":"tool_use","id":"t","name":"f","input":{}}],"model":"m",)"
       R"("stop_reason":null,"usage":null})"},
      {"tool input null is kept", tool_use + R"(null}],"model":"m"})",
       R"(={"content":[{"type":"tool_use","id":"t","name":"f","input":null}],"model":"m",)"
       R"("stop_reason":null,"usage":null})"},
      {"tool input missing", R"({"content":[{"type":"tool_use","id":"t","name":"f"}],"model":"m"})",
       "missing field `input` at line 1 column 51"},
      {"tag last", R"({"content":[{"text":"a","type":"text"}],"model":"m"})", kOneText},
      {"text block with extra keys",
       R"({"content":[{"type":"text","citations":[{}],"text":"a"}],"model":"m"})", kOneText},
      {"unlisted block type", R"({"content":[{"type":"pdf","source":{}}],"model":"m"})",
       "unknown variant `pdf`, expected one of `text`, `tool_use`, `thinking`, "
       "`redacted_thinking` at line 1 column 25"},
      {"block without type", R"({"content":[{"text":"a"}],"model":"m"})",
       "missing field `type` at line 1 column 24"},
      {"type twice", R"({"content":[{"type":"text","type":"text","text":"a"}],"model":"m"})",
       "duplicate field `type` at line 1 column 33"},
      {"thinking without signature",
       R"({"content":[{"type":"thinking","thinking":"t"}],"model":"m"})",
       R"(={"content":[{"type":"thinking","thinking":"t","signature":null}],"model":"m",)"
       R"("stop_reason":null,"usage":null})"},
      {"redacted thinking without data",
       R"({"content":[{"type":"redacted_thinking"}],"model":"m"})",
       "missing field `data` at line 1 column 40"},
      {"block field of the wrong type, placed where it stands",
       R"({"content":[{"type":"text","text":5}],"model":"m"})",
       "invalid type: integer `5`, expected a string at line 1 column 35"},
      {"block that is no object", R"({"content":["text"],"model":"m"})",
       "invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 "
       "column 18"},
      // Array form.
      {"array form", R"([[["text","hi"],["tool_use","t","f",null]],"m",null,null])",
       R"(={"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t","name":"f",)"
       R"("input":null}],"model":"m","stop_reason":null,"usage":null})"},
      {"array form too short", R"([[],"m"])",
       "invalid length 2, expected struct AnthropicResponse with 4 elements at line 1 column 8"},
      {"block array too short", R"({"content":[["tool_use","t","f"]],"model":"m"})",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements at line "
       "1 column 32"},
      // The body as a whole.
      {"not an object", R"("x")",
       "invalid type: string \"x\", expected struct AnthropicResponse at line 1 column 3"},
      {"white space after the body", "{\"content\":[],\"model\":\"m\"} \r\n\t", kNoBlocks},
      {"text after the body", R"({"content":[],"model":"m"} x)",
       "trailing characters at line 1 column 28"},
      {"a second value", R"({"content":[],"model":"m"}{})",
       "trailing characters at line 1 column 27"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"an HTML page", "<html></html>", "expected value at line 1 column 1"},
      // Reply object, content list and block are three levels: 124 arrays inside reach 127.
      {"127 levels", tool_use + nested_arrays(124) + R"(}],"model":"m"})",
       R"(={"content":[{"type":"tool_use","id":"t","name":"f","input":)" + nested_arrays(124) +
           R"(}],"model":"m","stop_reason":null,"usage":null})"},
      {"128 levels", tool_use + nested_arrays(125) + R"(}],"model":"m"})",
       "recursion limit exceeded at line 1 column 184"},
      // Only what is read counts: an unknown key's value may nest at any depth.
      {"an unknown key nested 300 levels", R"({"extra":)" + nested_arrays(300) +
           R"(,"content":[],"model":"m"})", kNoBlocks},
  };
  // Rows are taken by reference, which avoids copying their strings; the longest hold hundreds of
  // brackets.
  for (const auto& c : cases) {
    // Lasts until the end of this iteration, so a failure carries the label of its own row and not
    // those of earlier ones.
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every row that a change to the reader affects. The input goes to the reader as raw text,
    // which is why syntax errors, an empty body and trailing characters can be tested in this
    // table.
    EXPECT_EQ(outcome(AnthropicResponse::from_slice(c.input)), c.outcome);
  }
}

// Reads usage from a `JsonValue` instead of from text. The text has been consumed by then, so the
// messages match those for a reply's usage but end without "at line ... column ...". Both counts
// are required here, and a missing count and a null one fail differently: the first names the
// field, the second complains of the type.
TEST(AnthropicWire, UsageFromValue) {
  // The largest accepted count is 4294967295, the top of u32; one more is refused rather than
  // wrapped or clamped. The array form assigns by position, so `[3,4]` means 3 input and 4 output
  // tokens. It must have exactly two elements: `[3]` reports length 1 and `[3,4,5]` reports length
  // 3. In the key order row both counts are bad, and the error is about the string "3" even though
  // `output_tokens` comes first in the text.
  const Case cases[] = {
      {"both counts", R"({"input_tokens":3,"output_tokens":4})",
       R"(={"input_tokens":3,"output_tokens":4})"},
      {"further keys ignored",
       R"({"cache_creation_input_tokens":1,"input_tokens":3,"output_tokens":4,"service_tier":"s"})",
       R"(={"input_tokens":3,"output_tokens":4})"},
      {"input tokens alone", R"({"input_tokens":3})", "missing field `output_tokens`"},
      {"output tokens alone", R"({"output_tokens":3})", "missing field `input_tokens`"},
      {"largest count", R"({"input_tokens":4294967295,"output_tokens":0})",
       R"(={"input_tokens":4294967295,"output_tokens":0})"},
      {"minus one", R"({"input_tokens":-1,"output_tokens":0})",
       "invalid value: integer `-1`, expected u32"},
      {"above u32", R"({"input_tokens":4294967296,"output_tokens":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"ten point zero", R"({"input_tokens":10.0,"output_tokens":0})",
       "invalid type: floating point `10.0`, expected u32"},
      {"null count", R"({"input_tokens":null,"output_tokens":0})",
       "invalid type: null, expected u32"},
      // A parsed value is read in sorted key order: input_tokens fails first.
      {"first failure in key order", R"({"output_tokens":null,"input_tokens":"3"})",
       "invalid type: string \"3\", expected u32"},
      {"null", "null", "invalid type: null, expected struct AnthropicUsage"},
      {"array form", "[3,4]", R"(={"input_tokens":3,"output_tokens":4})"},
      {"array form too short", "[3]",
       "invalid length 1, expected struct AnthropicUsage with 2 elements"},
      {"array form too long", "[3,4,5]", "invalid length 3, expected fewer elements in array"},
  };
  // The same loop as for replies, with one more stage between the row's text and the reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The text is parsed into a value first and only then read as usage. Rows in this table
    // therefore need to be well-formed JSON, because what they test is how fields are checked and
    // not how syntax is. A syntax error belongs in the tables whose readers take text.
    EXPECT_EQ(outcome(AnthropicUsage::from_value(JsonValue::parse(c.input))), c.outcome);
  }
}

// Reads the data of one stream event, whose `type` selects the fields that are expected. Block
// starts and deltas carry a second tag inside, checked against a list of its own. An unlisted tag
// at either level fails the whole event instead of being skipped, whereas an unlisted key beside
// the known ones is ignored. The tag may come last, so the reader has to cope with fields that it
// meets before knowing the kind of event.
TEST(AnthropicWire, StreamEventFromData) {
  // Starting blocks are more lenient than finished ones: a missing `thinking` or `data` becomes an
  // empty string, but an explicit null still fails. Usage also depends on the event:
  // `message_start` insists on `input_tokens`, while `message_delta` needs just `output_tokens`.
  // An index may reach 18446744073709551615; one more no longer fits a 64-bit integer, is read as
  // floating point and so fails as a wrong type, not as a value out of range. Array lengths leave
  // out the tag, hence length 1 for `["content_block_start",0]`.
  const Case cases[] = {
      // message_start
      {"message start",
       R"({"type":"message_start","message":{"id":"msg","type":"message","role":"assistant",)"
       R"("content":[],"model":"claude","stop_reason":null,)"
       R"("usage":{"input_tokens":25,"output_tokens":1}}})",
       R"(={"type":"message_start","message":{"model":"claude",)"
       R"("usage":{"input_tokens":25,"output_tokens":1}}})"},
      {"message start, empty message", R"({"type":"message_start","message":{}})",
       R"(={"type":"message_start","message":{"model":null,"usage":null}})"},
      {"message start, usage without input tokens",
       R"({"type":"message_start","message":{"usage":{"output_tokens":1}}})",
       "missing field `input_tokens` at line 1 column 62"},
      {"message start without message", R"({"type":"message_start"})",
       "missing field `message` at line 1 column 24"},
      {"message that is no object", R"({"type":"message_start","message":"m"})",
       "invalid type: string \"m\", expected struct MessageStartPayload at line 1 column 37"},
      {"message as a short array", R"({"type":"message_start","message":[]})",
       "invalid length 0, expected struct MessageStartPayload with 2 elements at line 1 column "
       "36"},
      // content_block_start
      {"text block start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       R"(={"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"tool use start, its input skipped",
       R"({"type":"content_block_start","index":1,)"
       R"("content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{"a":1}}})",
       R"(={"type":"content_block_start","index":1,)"
       R"("content_block":{"type":"tool_use","id":"toolu_1","name":"get"}})"},
      {"tool use start without id",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"f"}})",
       "missing field `id` at line 1 column 86"},
      {"tool use start without name",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t"}})",
       "missing field `name` at line 1 column 84"},
      {"thinking start without its text",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})",
       R"(={"type":"content_block_start","index":0,)"
       R"("content_block":{"type":"thinking","thinking":""}})"},
      {"thinking start with null text",
       R"({"type":"content_block_start","index":0,)"
       R"("content_block":{"type":"thinking","thinking":null}})",
       "invalid type: null, expected a string at line 1 column 90"},
      {"redacted thinking start without data",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
       R"(={"type":"content_block_start","index":0,)"
       R"("content_block":{"type":"redacted_thinking","data":""}})"},
      {"redacted thinking start with null data",
       R"({"type":"content_block_start","index":0,)"
       R"("content_block":{"type":"redacted_thinking","data":null}})",
       "invalid type: null, expected a string at line 1 column 95"},
      {"unlisted block type",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, "
       "`redacted_thinking` at line 1 column 71"},
      {"block start without index",
       R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
       "missing field `index` at line 1 column 72"},
      {"block that is no object",
       R"({"type":"content_block_start","index":0,"content_block":"text"})",
       "invalid type: string \"text\", expected internally tagged enum ContentBlockStartPayload "
       "at line 1 column 62"},
      // content_block_delta
      {"text delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       R"(={"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"},
      {"input json delta",
       R"({"type":"content_block_delta","index":1,)"
       R"("delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
       R"(={"type":"content_block_delta","index":1,)"
       R"("delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
      {"thinking delta",
       R"({"type":"content_block_delta","index":0,"delta":{"thinking":"so","type":"thinking_delta"}})",
       R"(={"type":"content_block_delta","index":0,)"
       R"("delta":{"type":"thinking_delta","thinking":"so"}})"},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,)"
       R"("delta":{"type":"signature_delta","signature":"EqQB"}})",
       R"(={"type":"content_block_delta","index":0,)"
       R"("delta":{"type":"signature_delta","signature":"EqQB"}})"},
      {"unlisted delta type",
       R"({"type":"content_block_delta","index":0,)"
       R"("delta":{"type":"citations_delta","citation":{}}})",
       "unknown variant `citations_delta`, expected one of `text_delta`, `input_json_delta`, "
       "`thinking_delta`, `signature_delta` at line 1 column 73"},
      {"delta without index",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
       "missing field `index` at line 1 column 71"},
      {"delta that is no object", R"({"type":"content_block_delta","index":0,"delta":5})",
       "invalid type: integer `5`, expected internally tagged enum ContentBlockDeltaPayload at "
       "line 1 column 49"},
      {"text delta with null text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
       "invalid type: null, expected a string at line 1 column 80"},
      // content_block_stop and its index
      {"block stop", R"({"type":"content_block_stop","index":0})",
       R"(={"type":"content_block_stop","index":0})"},
      {"largest index", R"({"type":"content_block_stop","index":18446744073709551615})",
       R"(={"type":"content_block_stop","index":18446744073709551615})"},
      {"block stop without index", R"({"type":"content_block_stop"})",
       "missing field `index` at line 1 column 29"},
      {"negative index", R"({"type":"content_block_stop","index":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {"fractional index", R"({"type":"content_block_stop","index":0.5})",
       "invalid type: floating point `0.5`, expected u64 at line 1 column 40"},
      {"index above u64", R"({"type":"content_block_stop","index":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"},
      // message_delta
      {"message delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
       R"("usage":{"output_tokens":15}})",
       R"(={"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
       R"("usage":{"output_tokens":15}})"},
      {"message delta without usage", R"({"type":"message_delta","delta":{}})",
       R"(={"type":"message_delta","delta":{"stop_reason":null},"usage":null})"},
      {"message delta with null usage",
       R"({"type":"message_delta","delta":{"stop_reason":null},"usage":null})",
       R"(={"type":"message_delta","delta":{"stop_reason":null},"usage":null})"},
      {"message delta usage without output tokens",
       R"({"type":"message_delta","delta":{},"usage":{"input_tokens":1}})",
       "missing field `output_tokens` at line 1 column 61"},
      {"message delta without delta", R"({"type":"message_delta","usage":{"output_tokens":1}})",
       "missing field `delta` at line 1 column 52"},
      // Events without fields, and error
      {"message stop", R"({"type":"message_stop"})", R"(={"type":"message_stop"})"},
      {"message stop with further members",
       R"({"type":"message_stop","amazon-bedrock-invocationMetrics":{"inputTokenCount":1}})",
       R"(={"type":"message_stop"})"},
      {"ping with further members", R"({"extra":[1,{}],"type": "ping"})", R"(={"type":"ping"})"},
      {"error event, further members skipped",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       R"(={"type":"error","error":{"message":"Overloaded"}})"},
      {"error without message", R"({"type":"error","error":{"type":"api_error"}})",
       "missing field `message` at line 1 column 44"},
      // The event as a whole
      {"unlisted event", R"({"type":"message_resume"})",
       "unknown variant `message_resume`, expected one of `message_start`, "
       "`content_block_start`, `content_block_delta`, `content_block_stop`, `message_delta`, "
       "`message_stop`, `ping`, `error` at line 1 column 24"},
      {"event without type", R"({"index":0})", "missing field `type` at line 1 column 11"},
      {"type last", R"({"index":2,"type":"content_block_stop"})",
       R"(={"type":"content_block_stop","index":2})"},
      {"event that is no object", R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum StreamEvent at line 1 "
       "column 6"},
      {"array form", R"(["content_block_start",3,["tool_use","t","f"]])",
       R"(={"type":"content_block_start","index":3,)"
       R"("content_block":{"type":"tool_use","id":"t","name":"f"}})"},
      {"array form too short", R"(["content_block_start",0])",
       "invalid length 1, expected struct variant StreamEvent::ContentBlockStart with 2 elements "
       "at line 1 column 25"},
      {"delta array form too short", R"(["content_block_delta",0,["text_delta"]])",
       "invalid length 0, expected struct variant ContentBlockDeltaPayload::TextDelta with 1 "
       "element at line 1 column 39"},
      {"white space after the data", "{\"type\":\"ping\"} \r\n", R"(={"type":"ping"})"},
      {"text after the data", R"({"type":"ping"} data: x)",
       "trailing characters at line 1 column 17"},
      {"empty data", "", "EOF while parsing a value at line 1 column 0"},
  };
  // Each event is read on its own, with nothing carried over from the row before. A stop or delta
  // event therefore needs no matching start event earlier in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes the event's JSON alone, without the `data:` prefix of the stream's line format.
    // Trailing spaces and line ends are accepted, but other text after the object is refused at
    // its first character: in `{"type":"ping"} data: x` the object ends at column 15, the space is
    // 16 and the error is at 17.
    EXPECT_EQ(outcome(StreamEvent::from_str(c.input)), c.outcome);
  }
}

}  // namespace

}  // namespace anthropic_test
