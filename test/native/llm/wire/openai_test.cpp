/*
 * Reads OpenAI-style chat replies, stream chunks and embedding bodies and compares each decoded
 * record, or the exact failure message, with the text in a table. Helpers wrap a message, delta or
 * usage fragment in a minimal body and build the matching decoded text, which is why the expected
 * columns depend on the wrappers' lengths. One embedding table serves two record families: a row's
 * failure text is rewritten with the second family's names before that family is checked. Values
 * the text form cannot show, namely infinities, are checked on the record, and the token-usage
 * conversions are called on records built by hand.
 */
#include "llm/wire/openai.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "llm/wire/openai_codec.hpp"
#include "../../codec_outcome.hpp"

namespace wire_openai_test {

namespace {

using namespace vornek::llm::wire;

// One row per reply text. An outcome starting with "=" is a success and gives the decoded
// record as compact JSON text (fields in declared order, none as null); any other outcome is
// the whole failure message.
struct Case {
  // Named in the trace of a failing row, since all rows of a table are checked by the same lines.
  const char* label;
  // Kept as an owning string so that spans made from it stay valid for the whole loop.
  std::string input;
  // Holds the position as well as the reason, so a change in the length of `input` before the
  // failing place changes this text too.
  std::string outcome;
};

// A view, not a copy: the string must live until the reader returns. Calling it on a literal makes
// a temporary string that lasts to the end of the full expression, which is enough when the reader
// is called in that same expression. Bytes are counted by size(), so an empty string gives an
// empty span.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using codec_test_support::outcome;

// Used to probe the nesting limit. An entry of `citations` lies within five open containers
// (reply, choices, choice, message, citations), so 122 more make 127 and pass, and the 123rd makes
// 128 and fails. The text before it is 23 characters of wrapper plus the 14 of `{"citations":[`,
// which gives column 23 + 14 + 123 = 160. `depth` must not be negative: it would convert to a huge
// length.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A body with one choice around `message`, and what it decodes to around the message's text.
std::string reply_with(const std::string& message) {
  // The message starts at column 24. `model` comes after it on purpose or not at no cost to the
  // columns inside the message, but it has to be there, since a reply without it fails. An empty
  // array as the message, for instance, closes at column 25.
  return R"({"choices":[{"message":)" + message + R"(}],"model":"m"})";
}
// `finish_reason` and `usage` are null here because reply_with leaves them out. A key added to one
// helper must be added to the other.
std::string decoded_with(const std::string& message) {
  return R"(={"choices":[{"message":)" + message + R"(,"finish_reason":null}],"model":"m",)" +
         R"("usage":null})";
}
// What a message decodes to when nothing is given: the optional texts are null, while the two
// lists are empty rather than null. Here `reasoning` precedes `reasoning_content`; the stream
// delta has them the other way round, so this text cannot be used for a delta.
const std::string kNoMessage =
    R"({"content":null,"tool_calls":[],"reasoning":null,"reasoning_content":null,"citations":[]})";

// A body with usage `usage`, and what it decodes to around the usage's text.
std::string usage_reply(const std::string& usage) {
  // The usage text starts at column 35, which is why `{}` reports its missing key at column 36 and
  // `[1,2]` its length at column 39. The empty `choices` keeps the body valid, as that key is
  // required but its list may be empty.
  return R"({"choices":[],"model":"m","usage":)" + usage + "}";
}
// Takes the usage text as it should come out, so a row has to spell out
// `completion_tokens_details` as null even where its input left that key out.
std::string usage_decoded(const std::string& usage) {
  return R"(={"choices":[],"model":"m","usage":)" + usage + "}";
}

TEST(WireOaiResponse, FromSliceTable) {
  // A missing list such as `tool_calls` becomes empty, but null for it fails, whereas null for
  // `content` is the same as leaving it out. When several required keys are missing, the first
  // declared one is named: `{}` reports `choices`, not `model`. Repeating a key fails even if both
  // values are null. Counts must be written as integers, so `1e1` is refused and shown as `10.0`.
  // A container in place of a string is reported one column before its opening bracket:
  // `{"content":` ends at 23 + 11 = 34.
  const Case cases[] = {
      // The body as a whole.
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \r\n\t", "EOF while parsing a value at line 2 column 1"},
      {"an HTML page", "<!DOCTYPE html><html><body>Bad gateway</body></html>",
       "expected value at line 1 column 1"},
      {"a string for the reply", R"("ok")",
       "invalid type: string \"ok\", expected struct OaiResponse at line 1 column 4"},
      {"white space around the value", " \n{\"choices\":[],\"model\":\"m\"}\r\n ",
       R"(={"choices":[],"model":"m","usage":null})"},
      {"text after the reply", R"({"choices":[],"model":"m"} <br>)",
       "trailing characters at line 1 column 28"},
      {"a second value after the reply", R"({"choices":[],"model":"m"}{})",
       "trailing characters at line 1 column 27"},
      {"a full reply, keys in any order",
       R"({"usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2},"model":"gpt",)"
       R"("id":"x","choices":[{"finish_reason":"tool_calls","index":0,"message":{"role":)"
       R"("assistant","content":"hi","tool_calls":[{"id":"c1","type":"function","function":)"
       R"({"name":"f","arguments":"{\"a\":1}"}}]}}]})",
       R"(={"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c1","function":)"
       R"({"name":"f","arguments":"{\"a\":1}"}}],"reasoning":null,"reasoning_content":null,)"
       R"("citations":[]},"finish_reason":"tool_calls"}],"model":"gpt","usage":)"
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("completion_tokens_details":null}})"},
      {"empty choices decode", R"({"choices":[],"model":"m"})",
       R"(={"choices":[],"model":"m","usage":null})"},
      {"unknown keys skipped whatever they hold",
       R"({"system_fingerprint":{"a":[1,{"b":null}]},"choices":[],"Model":5,"model":"m"})",
       R"(={"choices":[],"model":"m","usage":null})"},
      {"both required keys missing names the first", "{}",
       "missing field `choices` at line 1 column 2"},
      {"model missing", R"({"choices":[]})", "missing field `model` at line 1 column 14"},
      {"model null", R"({"choices":[],"model":null})",
       "invalid type: null, expected a string at line 1 column 26"},
      {"choices null", R"({"choices":null,"model":"m"})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {"choices an object", R"({"choices":{},"model":"m"})",
       "invalid type: map, expected a sequence at line 1 column 11"},
      {"a choice that is a string", R"({"choices":["x"],"model":"m"})",
       "invalid type: string \"x\", expected struct OaiChoice at line 1 column 15"},
      {"a choice without message", R"({"choices":[{"finish_reason":"stop"}],"model":"m"})",
       "missing field `message` at line 1 column 36"},
      // Usage.
      {"usage null", usage_reply("null"), usage_decoded("null")},
      {"usage empty names prompt_tokens", usage_reply("{}"),
       "missing field `prompt_tokens` at line 1 column 36"},
      {"usage without details",
       usage_reply(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
       usage_decoded(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":null})")},
      {"details null",
       usage_reply(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                   R"("completion_tokens_details":null})"),
       usage_decoded(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":null})")},
      {"details empty gives reasoning 0",
       usage_reply(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                   R"("completion_tokens_details":{}})"),
       usage_decoded(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":{"reasoning_tokens":0}})")},
      {"reasoning_tokens null",
       usage_reply(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                   R"("completion_tokens_details":{"reasoning_tokens":null}})"),
       "invalid type: null, expected u32 at line 1 column 144"},
      {"count written as a whole float",
       usage_reply(R"({"prompt_tokens":12.0,"completion_tokens":2,"total_tokens":3})"),
       "invalid type: floating point `12.0`, expected u32 at line 1 column 55"},
      {"count with an exponent",
       usage_reply(R"({"prompt_tokens":1e1,"completion_tokens":2,"total_tokens":3})"),
       "invalid type: floating point `10.0`, expected u32 at line 1 column 54"},
      {"count negative",
       usage_reply(R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {"count above u32",
       usage_reply(R"({"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {"count at the u32 limit",
       usage_reply(R"({"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3})"),
       usage_decoded(R"({"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":null})")},
      {"count as a string",
       usage_reply(R"({"prompt_tokens":"1","completion_tokens":2,"total_tokens":3})"),
       "invalid type: string \"1\", expected u32 at line 1 column 54"},
      // The message.
      {"content null", reply_with(R"({"content":null})"), decoded_with(kNoMessage)},
      {"content missing", reply_with("{}"), decoded_with(kNoMessage)},
      {"content as an array of parts", reply_with(R"({"content":[{"type":"text","text":"hi"}]})"),
       "invalid type: sequence, expected a string at line 1 column 34"},
      {"content twice, both null", reply_with(R"({"content":null,"content":null})"),
       "duplicate field `content` at line 1 column 48"},
      {"tool_calls null", reply_with(R"({"tool_calls":null})"),
       "invalid type: null, expected a sequence at line 1 column 41"},
      {"citations null", reply_with(R"({"citations":null})"),
       "invalid type: null, expected a sequence at line 1 column 40"},
      {"reasoning and reasoning_content both kept",
       reply_with(R"({"reasoning_content":"rc","reasoning":"r"})"),
       decoded_with(R"({"content":null,"tool_calls":[],"reasoning":"r",)"
                    R"("reasoning_content":"rc","citations":[]})")},
      {"citations of every kind taken whole",
       reply_with(R"({"citations":["u",{"url":"v","title":"t"},3,[1,[2]],null]})"),
       decoded_with(R"({"content":null,"tool_calls":[],"reasoning":null,)"
                    R"("reasoning_content":null,"citations":["u",{"title":"t","url":"v"},3,)"
                    R"([1,[2]],null]})")},
      {"citations nested to the limit", reply_with(R"({"citations":[)" + nested_arrays(122) + "]}"),
       decoded_with(R"({"content":null,"tool_calls":[],"reasoning":null,)"
                    R"("reasoning_content":null,"citations":[)" +
                    nested_arrays(122) + "]}")},
      {"citations nested past the limit",
       reply_with(R"({"citations":[)" + nested_arrays(123) + "]}"),
       "recursion limit exceeded at line 1 column 160"},
      // Tool calls.
      {"arguments that are not JSON decode unchanged",
       reply_with(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}}]})"),
       decoded_with(R"({"content":null,"tool_calls":[{"id":"c","function":{"name":"f",)"
                    R"("arguments":"{oops"}}],"reasoning":null,"reasoning_content":null,)"
                    R"("citations":[]})")},
      {"arguments as an object",
       reply_with(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]})"),
       "invalid type: map, expected a string at line 1 column 83"},
      {"tool call without id",
       reply_with(R"({"tool_calls":[{"function":{"name":"f","arguments":""}}]})"),
       "missing field `id` at line 1 column 78"},
      {"function without arguments",
       reply_with(R"({"tool_calls":[{"id":"c","function":{"name":"f"}}]})"),
       "missing field `arguments` at line 1 column 71"},
      // The array form.
      {"array form of the reply", R"([[],"m",null])",
       R"(={"choices":[],"model":"m","usage":null})"},
      {"array form too short", "[[]]",
       "invalid length 1, expected struct OaiResponse with 3 elements at line 1 column 4"},
      {"array form too long", R"([[],"m",null,1])", "trailing characters at line 1 column 14"},
      {"array form of a message, defaulted fields left out", reply_with("[null]"),
       decoded_with(kNoMessage)},
      {"array form of a message, empty", reply_with("[]"),
       "invalid length 0, expected struct OaiMessage with 5 elements at line 1 column 25"},
      {"array form of a choice needs finish_reason", R"({"choices":[[{}]],"model":"m"})",
       "invalid length 1, expected struct OaiChoice with 2 elements at line 1 column 16"},
      {"array form of a tool call", reply_with(R"({"tool_calls":[["c",["f","x"]]]})"),
       decoded_with(R"({"content":null,"tool_calls":[{"id":"c","function":{"name":"f",)"
                    R"("arguments":"x"}}],"reasoning":null,"reasoning_content":null,)"
                    R"("citations":[]})")},
      {"array form of a tool call too short", reply_with(R"({"tool_calls":[["c"]]})"),
       "invalid length 1, expected struct OaiToolCall with 2 elements at line 1 column 43"},
      {"array form of a function too short", reply_with(R"({"tool_calls":[["c",["f"]]]})"),
       "invalid length 1, expected struct OaiFunction with 2 elements at line 1 column 48"},
      {"array form of usage too short", usage_reply("[1,2]"),
       "invalid length 2, expected struct OaiUsage with 4 elements at line 1 column 39"},
      {"array form of usage, details left out", usage_reply("[1,2,3]"),
       usage_decoded(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":null})")},
      {"array form of details, empty", usage_reply("[1,2,3,[]]"),
       usage_decoded(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("completion_tokens_details":{"reasoning_tokens":0}})")},
  };
  // Array-form rows in this table follow position, not key names. Defaulted fields may be left off
  // the end, so `[null]` is a whole message and `[1,2,3]` a whole usage, but a merely optional
  // field still counts: a choice of one element fails for want of `finish_reason`, although the
  // object form may omit that key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing text covers success and failure alike: a body that decodes where an error is
    // expected shows up as a mismatch, not as a crash on a missing error.
    EXPECT_EQ(outcome(OaiResponse::from_slice(bytes(c.input))), c.outcome);
  }
}

// A payload with one choice around `delta`, and what it decodes to around the delta's text.
std::string chunk_with(const std::string& delta) {
  // The delta starts at column 22, so an empty array there closes at column 23. No `model` is
  // sent: a chunk may lack it, whereas a full reply may not.
  return R"({"choices":[{"delta":)" + delta + R"(}]})";
}
// `model` is null because chunk_with does not send it, and `finish_reason` for the same reason.
// The row that tests a finish reason therefore writes its body and result out in full.
std::string chunk_decoded(const std::string& delta) {
  return R"(={"choices":[{"delta":)" + delta + R"(,"finish_reason":null}],"model":null})";
}
// The delta with nothing in it, expected for both `{}` and the array form `[null]`.
// `reasoning_content` stands before `reasoning`, the reverse of kNoMessage, and the array form
// depends on that order: in `[null,[],"rc","r"]` the third element is read as `reasoning_content`.
const std::string kNoDelta =
    R"({"content":null,"tool_calls":[],"reasoning_content":null,"reasoning":null,"citations":[]})";
// The decoded delta holding the single tool-call fragment `call`.
std::string delta_with_call(const std::string& call) {
  // `call` must show `index`, `id` and `function` even when they are null, since the decoded text
  // prints absent fields. The other delta fields are fixed at their empty values, so this fits
  // only rows whose delta holds nothing but the fragment.
  return R"({"content":null,"tool_calls":[)" + call +
         R"(],"reasoning_content":null,"reasoning":null,"citations":[]})";
}

TEST(WireOaiStreamChunk, FromStrTable) {
  // Tool calls arrive here as fragments, so `index`, `id`, `function` and the function's `name`
  // may be missing, unlike in a full reply, where a call without `id` fails. The argument text
  // `{"a` is kept unchanged although it is not complete JSON. In the array form the optional
  // fields still count: `[0]` fails because a fragment needs three elements. `index` has to be an
  // integer within u32, so both `1.0` and 4294967296 are refused, the first for its type and the
  // second for its value.
  const Case cases[] = {
      {"empty payload", "", "EOF while parsing a value at line 1 column 0"},
      {"an HTML page", "<html>", "expected value at line 1 column 1"},
      {"a typical chunk",
       R"({"id":"c","object":"chat.completion.chunk","model":"gpt","choices":[{"index":0,)"
       R"("delta":{"role":"assistant","content":"He"},"finish_reason":null}]})",
       R"(={"choices":[{"delta":{"content":"He","tool_calls":[],"reasoning_content":null,)"
       R"("reasoning":null,"citations":[]},"finish_reason":null}],"model":"gpt"})"},
      {"white space around the payload", " {\"choices\":[]} \t", R"(={"choices":[],"model":null})"},
      {"text after the payload", R"({"choices":[]} data)",
       "trailing characters at line 1 column 16"},
      {"choices missing", R"({"model":"m"})", "missing field `choices` at line 1 column 13"},
      {"choices empty decode", R"({"choices":[],"model":"m"})", R"(={"choices":[],"model":"m"})"},
      {"a choice without delta", R"({"choices":[{"finish_reason":"stop"}]})",
       "missing field `delta` at line 1 column 36"},
      {"finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
       R"(={"choices":[{"delta":)" + kNoDelta + R"(,"finish_reason":"stop"}],"model":null})"},
      {"model not a string", R"({"choices":[],"model":1})",
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {"fragment of an index and arguments only",
       chunk_with(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a"}}]})"),
       chunk_decoded(delta_with_call(
           R"({"index":0,"id":null,"function":{"name":null,"arguments":"{\"a"}})"))},
      {"fragment with id and name",
       chunk_with(R"({"tool_calls":[{"index":1,"id":"c","type":"function",)"
                  R"("function":{"name":"f","arguments":""}}]})"),
       chunk_decoded(
           delta_with_call(R"({"index":1,"id":"c","function":{"name":"f","arguments":""}})"))},
      {"function and index null", chunk_with(R"({"tool_calls":[{"index":null,"function":null}]})"),
       chunk_decoded(delta_with_call(R"({"index":null,"id":null,"function":null})"))},
      {"index above u32", chunk_with(R"({"tool_calls":[{"index":4294967296}]})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
      {"index as a whole float", chunk_with(R"({"tool_calls":[{"index":1.0}]})"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 48"},
      {"tool_calls null", chunk_with(R"({"tool_calls":null})"),
       "invalid type: null, expected a sequence at line 1 column 39"},
      {"citations null", chunk_with(R"({"citations":null})"),
       "invalid type: null, expected a sequence at line 1 column 38"},
      {"tool_calls and citations missing", chunk_with("{}"), chunk_decoded(kNoDelta)},
      {"reasoning and reasoning_content both kept",
       chunk_with(R"({"reasoning":"r","reasoning_content":"rc"})"),
       chunk_decoded(R"({"content":null,"tool_calls":[],"reasoning_content":"rc",)"
                     R"("reasoning":"r","citations":[]})")},
      {"content twice", chunk_with(R"({"content":"a","content":"b"})"),
       "duplicate field `content` at line 1 column 45"},
      // The array form.
      {"array form too short", "[[]]",
       "invalid length 1, expected struct OaiStreamChunk with 2 elements at line 1 column 4"},
      {"array form of the chunk", R"([[],null])", R"(={"choices":[],"model":null})"},
      {"array form of a delta: reasoning_content before reasoning",
       chunk_with(R"([null,[],"rc","r"])"),
       chunk_decoded(R"({"content":null,"tool_calls":[],"reasoning_content":"rc",)"
                     R"("reasoning":"r","citations":[]})")},
      {"array form of a delta, defaulted fields left out", chunk_with("[null]"),
       chunk_decoded(kNoDelta)},
      {"array form of a delta, empty", chunk_with("[]"),
       "invalid length 0, expected struct OaiStreamDelta with 5 elements at line 1 column 23"},
      {"array form of a choice too short", R"({"choices":[[{}]]})",
       "invalid length 1, expected struct OaiStreamChoice with 2 elements at line 1 column 16"},
      {"array form of a fragment too short", chunk_with(R"({"tool_calls":[[0]]})"),
       "invalid length 1, expected struct OaiStreamToolCall with 3 elements at line 1 column "
       "39"},
      {"array form of a function too short", chunk_with(R"({"tool_calls":[[0,null,["f"]]]})"),
       "invalid length 1, expected struct OaiStreamFunction with 2 elements at line 1 column "
       "49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Chunks are read from a string, as event payloads, so there is no byte form to check in this
    // table.
    EXPECT_EQ(outcome(OaiStreamChunk::from_str(c.input)), c.outcome);
  }
}

// The two embedding families read the same bodies to the same records; their failures differ
// only in the record names, so each row gives the outcome of the OpenAI family and the
// compatible family's is that text with its own names.
std::string compat_names(std::string text) {
  // Works on its own copy, so the row's outcome stays as it was for the first family. `struct
  // OaiEmbeddingData` becomes `struct OaiCompatEmbeddingData`: only the common beginning is
  // replaced, which covers the response, data and usage records with one rule. Text without a
  // match, such as a decoded record or an end-of-input error, comes back unchanged.
  const std::string from = "struct OaiEmbedding";
  const std::string to = "struct OaiCompatEmbedding";
  // The step runs after the replacement, so `at + to.size()` is the first character behind the
  // inserted name. The search goes on from there and does not read the new text again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(WireEmbeddingResponse, FromSliceTable) {
  // Entries keep the order of the body, even when their `index` values say otherwise: 1 comes
  // before 0 in the first success row. Vector elements may be written as integers and print as
  // floats, so `-2` becomes `-2.0`, but `index` must be an integer and refuses `0.0`. It accepts
  // values up to the u64 limit. `data` and `model` are required, `usage` is not; once `usage` is
  // given as an object, though, both of its counts are needed.
  const Case cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"an HTML page", "<html><body>502</body></html>", "expected value at line 1 column 1"},
      {"entries keep body order",
       R"({"object":"list","data":[{"object":"embedding","embedding":[0.5],"index":1},)"
       R"({"embedding":[-2,1e-3],"index":0}],"model":"e","usage":{"prompt_tokens":4,)"
       R"("total_tokens":4}})",
       R"(={"data":[{"embedding":[0.5],"index":1},{"embedding":[-2.0,0.001],"index":0}],)"
       R"("model":"e","usage":{"prompt_tokens":4,"total_tokens":4}})"},
      {"integers become floats", R"({"data":[{"embedding":[0,1],"index":0}],"model":"e"})",
       R"(={"data":[{"embedding":[0.0,1.0],"index":0}],"model":"e","usage":null})"},
      {"an f64 value rounds to the nearest f32",
       R"({"data":[{"embedding":[0.1],"index":0}],"model":"e"})",
       R"(={"data":[{"embedding":[0.1],"index":0}],"model":"e","usage":null})"},
      {"empty vector", R"({"data":[{"embedding":[],"index":0}],"model":"e"})",
       R"(={"data":[{"embedding":[],"index":0}],"model":"e","usage":null})"},
      {"empty data", R"({"data":[],"model":"e"})", R"(={"data":[],"model":"e","usage":null})"},
      {"element null", R"({"data":[{"embedding":[null],"index":0}],"model":"e"})",
       "invalid type: null, expected f32 at line 1 column 27"},
      {"embedding as a base64 string",
       R"({"data":[{"embedding":"AACAPw==","index":0}],"model":"e"})",
       "invalid type: string \"AACAPw==\", expected a sequence at line 1 column 32"},
      {"index negative", R"({"data":[{"embedding":[],"index":-1}],"model":"e"})",
       "invalid value: integer `-1`, expected usize at line 1 column 35"},
      {"index as a whole float", R"({"data":[{"embedding":[],"index":0.0}],"model":"e"})",
       "invalid type: floating point `0.0`, expected usize at line 1 column 36"},
      {"index as a string", R"({"data":[{"embedding":[],"index":"0"}],"model":"e"})",
       "invalid type: string \"0\", expected usize at line 1 column 36"},
      {"index at the u64 limit",
       R"({"data":[{"embedding":[],"index":18446744073709551615}],"model":"e"})",
       R"(={"data":[{"embedding":[],"index":18446744073709551615}],"model":"e","usage":null})"},
      {"usage null", R"({"data":[],"model":"e","usage":null})",
       R"(={"data":[],"model":"e","usage":null})"},
      {"usage without total_tokens", R"({"data":[],"model":"e","usage":{"prompt_tokens":1}})",
       "missing field `total_tokens` at line 1 column 50"},
      {"model missing", R"({"data":[]})", "missing field `model` at line 1 column 11"},
      {"data and model missing", "{}", "missing field `data` at line 1 column 2"},
      {"a data entry that is a string", R"({"data":["x"],"model":"e"})",
       "invalid type: string \"x\", expected struct OaiEmbeddingData at line 1 column 12"},
      {"text after the body", R"({"data":[],"model":"e"}x)",
       "trailing characters at line 1 column 24"},
      // The array form.
      {"array form of the body", R"([[[[1],0]],"e",[1,2]])",
       R"(={"data":[{"embedding":[1.0],"index":0}],"model":"e","usage":)"
       R"({"prompt_tokens":1,"total_tokens":2}})"},
      {"array form of the body too short", "[[]]",
       "invalid length 1, expected struct OaiEmbeddingResponse with 3 elements at line 1 column "
       "4"},
      {"array form of a data entry too short", R"({"data":[[[1]]],"model":"e"})",
       "invalid length 1, expected struct OaiEmbeddingData with 2 elements at line 1 column 14"},
      {"array form of usage too short", R"({"data":[],"model":"e","usage":[1]})",
       "invalid length 1, expected struct OaiEmbeddingUsage with 2 elements at line 1 column "
       "34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(OaiEmbeddingResponse::from_slice(bytes(c.input))), c.outcome);
    // Column numbers need no change, because they refer to the input, which is the same for both
    // families; only the record names in the message differ.
    EXPECT_EQ(outcome(OaiCompatEmbeddingResponse::from_slice(bytes(c.input))),
              compat_names(c.outcome));
  }
}

// The text form writes infinities as null, so they are checked on the values.
TEST(WireEmbeddingResponse, ElementsBeyondF32BecomeInfinitiesOfTheirSign) {
  // 1e300 is a finite f64 far beyond the f32 range, and 1e39 lies just above it, the largest f32
  // being about 3.4e38. The rows therefore test the narrowing to f32, not the reading of the
  // number itself.
  auto read = OaiEmbeddingResponse::from_slice(
      bytes(R"({"data":[{"embedding":[1e300,-1e300,1e39],"index":0}],"model":"e"})"));
  // Ends the test on a failed read, since the lines below look into the record. The streamed
  // message is evaluated only when the assertion fails, which is when there is an error to ask
  // for.
  ASSERT_TRUE(read) << read.error().message();
  const auto& vector = read->data.at(0).embedding;
  // Has to stop the test on a wrong size, because the indexing below is unchecked.
  ASSERT_EQ(vector.size(), 3u);
  // Testing the sign as well tells a positive infinity from a negative one, which isinf alone does
  // not.
  EXPECT_TRUE(std::isinf(vector[0]) && vector[0] > 0);
  EXPECT_TRUE(std::isinf(vector[1]) && vector[1] < 0);
  EXPECT_TRUE(std::isinf(vector[2]) && vector[2] > 0);
}

TEST(WireOaiUsage, TokenUsageTakesEachCountFromItsKey) {
  // Different numbers in each field make a swap of two counts visible in the result.
  OaiUsage usage{.prompt_tokens = 1,
                 .completion_tokens = 2,
                 .total_tokens = 3,
                 .completion_tokens_details = std::nullopt};
  // Without details the fourth number, the reasoning count, is 0 rather than unknown.
  EXPECT_EQ(usage.token_usage(), (vornek::llm::TokenUsage{1, 2, 3, 0, 0, 0, 0}));
  usage.completion_tokens_details = OaiCompletionTokensDetails{.reasoning_tokens = 4};
  // The reasoning count of 4 fills its own place and leaves the other three alone: it is added
  // neither to the completion count nor to the total.
  EXPECT_EQ(usage.token_usage(), (vornek::llm::TokenUsage{1, 2, 3, 4, 0, 0, 0}));
  OaiEmbeddingUsage embedding{.prompt_tokens = 5, .total_tokens = 6};
  // An embedding usage has no completion count, so that place is 0. The total of 6 is copied from
  // its field, as 5 + 0 would give 5.
  EXPECT_EQ(embedding.token_usage(), (vornek::llm::TokenUsage{5, 0, 6, 0, 0, 0, 0}));
}

}  // namespace

}  // namespace wire_openai_test
