/*
 * Runs JSON texts through the readers of ModelRequest, ModelResponse and StreamChunk and compares
 * what comes back with an expected text or error message. The three tables go through
 * expect_outcomes, which is handed the reader as a function. Two further tests build a
 * ModelRequest in memory and write it both as text and as a JSON value, checking that the two
 * forms agree, read back equal and fail alike. The tests share no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "../codec_outcome.hpp"
#include "llm/model_records_codec.hpp"

namespace model_records_test {

namespace {

using vornek::codec::JsonValue;
using namespace vornek::llm;
using codec_test_support::expect_outcomes;
using codec_test_support::outcome;

// One row per input: JSON text, parsed to the JsonValue the reader takes, and the outcome: "="
// and what was read as compact text (every member, absent ones as null), or the failure.
using Row = codec_test_support::OutcomeRow;

// Joined with + in the write test, because adjacent-literal joining works on literals and not on a
// pointer. The key order, role before content, is the writer's.
constexpr const char* kUserHi = R"({"role":"user","content":"hi"})";

// Expected request texts leave absent optional members out, unlike the response and chunk rows,
// which show them as null. The input of the "every member" row is in a scrambled key order, so its
// outcome also fixes the order of writing. With both lists missing, the error names `messages`,
// the first of the two. An error inside a nested message comes back with its own text and no path
// to the message.
const Row kRequestRows[] = {
    {"messages and tools only", R"({"messages":[{"role":"user","content":"hi"}],"tools":[]})",
     R"(={"messages":[{"role":"user","content":"hi"}],"tools":[]})"},
    {"every member, unknown ones skipped",
     R"({"tool_choice":"auto","audio_config":{"voice":"v"},"image_config":{"size":"1k"},)"
     R"("modalities":["text","image"],"model":"m2","response_format":{"type":"json_object"},)"
     R"("top_p":0.5,"max_tokens":100,"temperature":0.25,"extra":[1,{"x":null}],)"
     R"("tools":[{"name":"f","description":"d","parameters":{"type":"object"}}],)"
     R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})",
     R"(={"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],)"
     R"("tools":[{"name":"f","description":"d","parameters":{"type":"object"}}],)"
     R"("temperature":0.25,"max_tokens":100,"top_p":0.5,"response_format":{"type":"json_object"},)"
     R"("model":"m2","modalities":["text","image"],"image_config":{"size":"1k"},)"
     R"("audio_config":{"voice":"v"},"tool_choice":"auto"})"},
    {"nulls are absent",
     R"({"messages":[],"tools":[],"temperature":null,"response_format":null,"model":null,)"
     R"("modalities":null,"tool_choice":null})",
     R"(={"messages":[],"tools":[]})"},
    {"temperature narrowed to 32 bits", R"({"messages":[],"tools":[],"temperature":0.7})",
     R"(={"messages":[],"tools":[],"temperature":0.7})"},
    {"no messages", R"({"tools":[]})", "missing field `messages`"},
    {"no tools", R"({"messages":[]})", "missing field `tools`"},
    {"neither", "{}", "missing field `messages`"},
    {"tools null", R"({"messages":[],"tools":null})", "invalid type: null, expected a sequence"},
    {"max_tokens negative", R"({"messages":[],"tools":[],"max_tokens":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"modalities not strings", R"({"messages":[],"tools":[],"modalities":[1]})",
     "invalid type: integer `1`, expected a string"},
    {"bad message", R"({"messages":[{"role":"robot","content":"x"}],"tools":[]})",
     "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"a string", R"("x")", "invalid type: string \"x\", expected struct ModelRequest"},
};

TEST(ModelRecords, RequestReadTable) {
  expect_outcomes(kRequestRows, &ModelRequest::deserialize);
}

// Starts from a request with one message, then sets the remaining members on the same object, so
// the second half also covers values added after a first write.
TEST(ModelRecords, RequestWritesOnlyWhatIsSet) {
  ModelRequest request;
  request.messages.push_back(ChatMessage{.role = ChatRole::User, .content = std::string("hi")});
  EXPECT_EQ(request.to_json_text(), std::string(R"({"messages":[)") + kUserHi + R"(],"tools":[]})");
  const auto value = request.to_json_value();
  ASSERT_TRUE(value);
  // The two members are messages and tools: the empty tools list is still written as [], while an
  // unset optional must not appear even as null, which would raise the count.
  EXPECT_EQ(value->size(), 2u);
  // Ties the two writers together: parsing the text has to give the same tree that to_json_value
  // builds directly.
  EXPECT_EQ(*value, JsonValue::parse(*request.to_json_text()));

  // Every member set: written in declaration order, read back equal.
  request.tools.push_back(ToolDefinition{"f", "d", JsonValue{{"type", "object"}}});
  // A 32-bit float has to be written by its own shortest digits, 0.1. Widening it to double first
  // would give 0.10000000149011612.
  request.temperature = 0.1f;
  // The largest unsigned 32-bit value, 2^32 - 1. Passing through a signed 32-bit integer would
  // lose it.
  request.max_tokens = 4294967295u;
  // Expected as 1.0 in the text, so a whole-numbered float keeps its fraction and still reads as a
  // floating-point number.
  request.top_p = 1.0f;
  // The nested braces hold one key and value pair, which makes a JSON object, {"type":"object"}
  // style, and not an array of two strings.
  request.response_format = JsonValue{{"type", "json_object"}};
  request.model = "m";
  // An optional that is set but holds an empty vector. It must be written as [], since presence
  // decides and not content; the empty array and the false below test the same rule.
  request.modalities = std::vector<std::string>{};
  request.image_config = JsonValue::array();
  request.audio_config = JsonValue(false);
  request.tool_choice = JsonValue("none");
  const auto text = request.to_json_text();
  // Stops the test here if writing failed, because the lines below dereference the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            std::string(R"({"messages":[)") + kUserHi +
                R"(],"tools":[{"name":"f","description":"d","parameters":{"type":"object"}}],)"
                R"("temperature":0.1,"max_tokens":4294967295,"top_p":1.0,)"
                R"("response_format":{"type":"json_object"},"model":"m","modalities":[],)"
                R"("image_config":[],"audio_config":false,"tool_choice":"none"})");
  // Comparing the reader's result directly with the request holds only if reading succeeded and
  // the value is equal. It also shows that 0.1 from the text narrows back to the same float as
  // 0.1f.
  EXPECT_EQ(ModelRequest::deserialize(JsonValue::parse(*text)), request);
  EXPECT_EQ(ModelRequest::deserialize(*request.to_json_value()), request);
}

// The byte 0xFF cannot occur in UTF-8, so the path has no JSON string form. The valid first
// message shows that one bad part further on fails the whole write instead of being dropped. In
// the literal, the escape ends at the dot; a hexadecimal digit after \xff would be taken as part
// of it.
TEST(ModelRecords, RequestWithAPathThatIsNotUtf8IsNotWritten) {
  ModelRequest request;
  request.messages.push_back(ChatMessage{.role = ChatRole::User, .content = std::string("ok")});
  request.messages.push_back(
      ChatMessage{.role = ChatRole::User,
                  .content = MessageContent::Parts{
                      TextPart{"look"}, ImageContent{FileSource{"/tmp/\xff.png"}, std::nullopt}}});
  // Both writers must give the same message, so callers can use either one without a second set of
  // error checks.
  EXPECT_EQ(request.to_json_text().error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(request.to_json_value().error().message(), "path contains invalid UTF-8 characters");
}

// What a response with just a model reads as: optional members become null and list members become
// []. Two rows share it, which shows that leaving an optional member out and giving it as null
// mean the same.
constexpr const char* kResponseOfM =
    R"(={"content":null,"tool_calls":[],"reasoning":null,"citations":[],"artifacts":[],)"
    R"("usage":null,"model":"m","finish_reason":null,"cost":null,"timing":null,"images":[],)"
    R"("audio":[],"videos":[],"metadata":null})";

// The lists may be left out but not given as null: "tool_calls":null fails, while "content":null
// is accepted. Defaults differ by kind in the nested records too: missing usage counts such as
// reasoning_tokens become 0, a missing citation title becomes null, and a video's metadata of {}
// stays {}. In the last row an array is taken as the members by position, so [] fails on its
// length, 0 of 14, and not on its type.
const Row kResponseRows[] = {
    {"model only", R"({"model":"m"})", kResponseOfM},
    {"nulls for the optional members",
     R"({"model":"m","content":null,"reasoning":null,"usage":null,"finish_reason":null,)"
     R"("cost":null,"timing":null,"metadata":null})",
     kResponseOfM},
    {"no model", R"({"content":"x"})", "missing field `model`"},
    {"model null", R"({"model":null})", "invalid type: null, expected a string"},
    {"tool calls null", R"({"model":"m","tool_calls":null})",
     "invalid type: null, expected a sequence"},
    {"images null", R"({"model":"m","images":null})", "invalid type: null, expected a sequence"},
    {"every member",
     R"({"content":"42","tool_calls":[{"id":"c","name":"f","arguments":{"a":1}}],)"
     R"("reasoning":{"text":"r","redacted":false},"citations":[{"url":"u"}],)"
     R"("artifacts":[{"kind":"html","content":"<p>"}],)"
     R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"model":"m",)"
     R"("finish_reason":"stop","cost":0.0075,"timing":{"total_ms":12},)"
     R"("images":[{"media":{"media_type":{"type":"png"},"metadata":null},"width":5}],)"
     R"("audio":[{"media":{"media_type":{"type":"wav"},"metadata":null}}],)"
     R"("videos":[{"media":{"url":"v","media_type":{"type":"mp4"},"metadata":{}}}],)"
     R"("metadata":{"id":"r1"},"unknown":1})",
     R"(={"content":"42","tool_calls":[{"id":"c","name":"f","arguments":{"a":1}}],)"
     R"("reasoning":{"text":"r","signature":null,"redacted":false,"effort":null},)"
     R"("citations":[{"url":"u","title":null,"snippet":null,"start":null,"end":null,)"
     R"("document_id":null,"metadata":null}],"artifacts":[{"kind":"html","content":"<p>"}],)"
     R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,)"
     R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0},"model":"m",)"
     R"("finish_reason":"stop","cost":0.0075,)"
     R"("timing":{"queue_ms":null,"execution_ms":null,"total_ms":12},)"
     R"("images":[{"media":{"url":null,"base64":null,"raw_content":null,)"
     R"("media_type":{"type":"png"},"file_size":null,"metadata":null},"width":5,"height":null}],)"
     R"("audio":[{"media":{"url":null,"base64":null,"raw_content":null,)"
     R"("media_type":{"type":"wav"},"file_size":null,"metadata":null},"duration_seconds":null,)"
     R"("sample_rate":null,"channels":null}],)"
     R"("videos":[{"media":{"url":"v","base64":null,"raw_content":null,)"
     R"("media_type":{"type":"mp4"},"file_size":null,"metadata":{}},"width":null,"height":null,)"
     R"("duration_seconds":null,"fps":null}],"metadata":{"id":"r1"}})"},
    {"a bad nested member", R"({"model":"m","usage":{"prompt_tokens":1}})",
     "missing field `completion_tokens`"},
    {"a bad artifact", R"({"model":"m","artifacts":[{"kind":"pdf","content":"x"}]})",
     "unknown variant `pdf`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, "
     "`html`, `latex`, `json`, `custom`"},
    {"cost a string", R"({"model":"m","cost":"1"})", "invalid type: string \"1\", expected f64"},
    {"an array", R"([])", "invalid length 0, expected struct ModelResponse with 14 elements"},
};

TEST(ModelRecords, ResponseReadTable) {
  expect_outcomes(kResponseRows, &ModelResponse::deserialize);
}

// A chunk has no required member, so {} reads successfully. Lists follow the response's rule:
// absent gives [], null is an error. A tool call's "arguments":null is kept as a value, and
// artifact content may be any of the shapes tried here and above, a string or an array.
const Row kChunkRows[] = {
    {"empty", "{}",
     R"(={"delta":null,"reasoning_delta":null,"tool_calls":[],"finish_reason":null,)"
     R"("citations":[],"artifacts":[]})"},
    {"every member",
     R"({"delta":"he","reasoning_delta":"hm","tool_calls":[{"id":"c","name":"f","arguments":null}],)"
     R"("finish_reason":"stop","citations":[{"url":"u","start":1}],)"
     R"("artifacts":[{"kind":"json","content":[1]}]})",
     R"(={"delta":"he","reasoning_delta":"hm","tool_calls":[{"id":"c","name":"f","arguments":null}],)"
     R"("finish_reason":"stop","citations":[{"url":"u","title":null,"snippet":null,"start":1,)"
     R"("end":null,"document_id":null,"metadata":null}],"artifacts":[{"kind":"json","content":[1]}]})"},
    {"tool calls null", R"({"tool_calls":null})", "invalid type: null, expected a sequence"},
    {"delta a number", R"({"delta":1})", "invalid type: integer `1`, expected a string"},
};

TEST(ModelRecords, StreamChunkReadTable) {
  expect_outcomes(kChunkRows, &StreamChunk::deserialize);
}

}  // namespace

}  // namespace model_records_test
