// The Anthropic Messages body as it is posted: each request of the table against the compact
// text of its body (keys sorted, floats as written) and the warnings the building printed.
#include "llm/providers/anthropic_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/text_writer.hpp"
#include "llm/providers/anthropic.hpp"
#include "logged_lines.hpp"

namespace anthropic_body_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::logged;

// Lets a row state its request as JSON and sends it through the real deserializer. The argument is
// a copy, so filling in defaults leaves the row untouched.
ModelRequest request_of(JsonValue json) {
  // Only a missing list is filled in, so a row names just the members it is about, and lists it
  // does give stay as they are.
  if (!json.contains("tools")) json["tools"] = JsonValue::array();
  if (!json.contains("messages")) json["messages"] = JsonValue::array();
  auto read = ModelRequest::deserialize(std::move(json));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  // A request that cannot be read has already failed the test above. An empty request is returned
  // so that the table goes on to its next row without reading a value that is not there.
  return read ? *read : ModelRequest{};
}

// Uses the codec's own writer, so the expected texts also pin down how numbers and escapes are
// spelled, not only which members the body has.
std::string compact(const JsonValue& value) {
  std::string out;
  vornek::codec::append_json(out, value);
  return out;
}

// The instruction around a schema, as it stands inside the body's JSON text.
const std::string kHead =
    R"(You must respond with a JSON object that matches this exact JSON Schema:\n\n)";
// Like the head, this is the JSON-escaped form, with a backslash and an n in place of each line
// break. It is an ordinary literal with doubled backslashes because the dash is given as hex
// escapes, which a raw string would leave unread.
const std::string kTail =
    "\\n\\nRespond with ONLY the JSON object \xE2\x80\x94 no other text, no markdown, no code "
    "fences.";

// The complete log line, with level and target, since the captured lines are compared as whole
// strings. A change in the wording of the warning has to be made here too.
const std::string kLocalImage =
    "  WARN vornek_llm::providers::anthropic: anthropic: local file source is not supported "
    "\xE2\x80\x94 use a URL or base64 source instead; image content dropped.";

// {"role": "tool", "tool_call_id": id, ...extra}
JsonValue tool_message(const std::string& id, JsonValue extra) {
  // Role and call id are written last and overwrite the same keys in the extra members.
  extra["role"] = "tool";
  extra["tool_call_id"] = id;
  // Rows t1 to t9 leave the content out and carry a tool_result instead. t10 and t11 bring their
  // own content, which must not be replaced by the empty text.
  if (!extra.contains("content")) extra["content"] = "";
  return extra;
}

// The message a tool result becomes, its content given as JSON text.
std::string tool_result(const std::string& id, const std::string& content) {
  // The content is pasted in as it stands, so a text needs its own quotes while 42 goes in bare.
  // The id is put between quotes without escaping, which holds only for plain ids such as "t1".
  return R"({"content":[{"content":)" + content + R"(,"tool_use_id":")" + id +
         R"(","type":"tool_result"}],"role":"user"})";
}

// Each row goes from JSON to a ModelRequest, through its tweak, into build_request_body and out as
// text. Comparing the whole text also catches a member that should have been left out:
// temperature, tools or system do not appear in the rows that give them no value.
TEST(AnthropicBody, GoldenBodies) {
  struct Row {
    const char* label;
    JsonValue request;
    // Runs on the request after it was read, just before the body is built, so it has the last
    // word on a setting.
    std::function<void(ModelRequest&)> tweak;  // settings JSON cannot hold
    // Handed to the builder as its own argument and not part of the request. It appears in the
    // body as true or false, never left out.
    bool stream;
    std::string body;
    // Rows that leave this out claim that nothing was logged. That matters for the assistant
    // message with tool calls and a local image: only text is taken from its content, so the image
    // vanishes without the warning that a user image causes.
    std::vector<std::string> warnings = {};
  };
  // A do-nothing tweak for rows that need none. Leaving the std::function empty would throw
  // std::bad_function_call when the loop calls it.
  const auto same = [](ModelRequest&) {};
  // In the system row the texts "A", "B1\nB2" and "" are joined by blank lines into
  // "A\n\nB1\nB2\n\n": the empty text still brings its separator, while the message holding only
  // an image brings none. In the tool row a text result is sent as a text and other data as
  // compact JSON inside a text block, unless an override applies. An override of raw content meant
  // for another provider is passed over, so t9 falls back to its data. A tool message without a
  // call id becomes an ordinary user message.
  const Row rows[] = {
      {"no messages: model, the default token limit and the stream flag only",
       JsonValue::object(), same, false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false})"},
      {"the request's model and a token limit of 0 are kept; streamed",
       {{"model", "claude-own"}, {"max_tokens", 0}}, same, true,
       R"({"max_tokens":0,"messages":[],"model":"claude-own","stream":true})"},
      {"system texts joined by a blank line, wherever they stand; an image adds nothing",
       {{"messages",
         {{{"role", "system"}, {"content", "A"}},
          {{"role", "user"}, {"content", "hi"}},
          {{"role", "system"}, {"content", {{"source", {{"type", "url"}, {"url", "https://a/i"}}}}}},
          {{"role", "system"},
           {"content",
            {{{"type", "text"}, {"text", "B1"}},
             {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://a/i"}}}},
             {{"type", "text"}, {"text", "B2"}}}}},
          {{"role", "system"}, {"content", ""}}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
       R"("model":"claude-default","stream":false,"system":"A\n\nB1\nB2\n\n"})"},
      {"a json_schema format: its schema alone, pretty, the instruction before the system texts",
       {{"messages", {{{"role", "system"}, {"content", "A"}}, {{"role", "system"}, {"content", "B"}}}},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema",
           {{"name", "answer"},
            {"strict", true},
            {"schema",
             {{"type", "object"},
              {"required", {"a"}},
              {"properties", {{"a", {{"type", "number"}}}, {"b", JsonValue::object()}}}}}}}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"system":")" +
           kHead +
           R"({\n  \"properties\": {\n    \"a\": {\n      \"type\": \"number\"\n    },\n)"
           R"(    \"b\": {}\n  },\n  \"required\": [\n    \"a\"\n  ],\n  \"type\": \"object\"\n})" +
           kTail + R"(\n\nA\n\nB"})"},
      {"another format type is rendered whole, and is the whole system text",
       {{"response_format", {{"type", "json_object"}}}}, same, false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"system":")" +
           kHead + R"({\n  \"type\": \"json_object\"\n})" + kTail + R"("})"},
      {"a json_schema format without a schema is rendered whole",
       {{"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "n"}}}}}}, same,
       false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"system":")" +
           kHead +
           R"({\n  \"json_schema\": {\n    \"name\": \"n\"\n  },\n  \"type\": \"json_schema\"\n})" +
           kTail + R"("})"},
      {"a format that is not an object is rendered whole",
       {{"response_format", "json"}}, same, false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"system":")" +
           kHead + R"(\"json\")" + kTail + R"("})"},
      {"assistant tool calls: the text first, inputs as stored; without text only the calls",
       {{"messages",
         {{{"role", "assistant"},
           {"content", "Let me look"},
           {"tool_calls",
            {{{"id", "c1"}, {"name", "f"}, {"arguments", {{"city", "Paris"}}}},
             {{"id", "c2"}, {"name", "g"}, {"arguments", 5}}}}},
          {{"role", "assistant"},
           {"content", {{"source", {{"type", "file"}, {"path", "/tmp/never-read.png"}}}}},
           {"tool_calls", {{{"id", "c3"}, {"name", "h"}, {"arguments", "raw"}}}}},
          {{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"id", "c4"}, {"name", "k"}, {"arguments", nullptr}}}}},
          {{"role", "assistant"}, {"content", "done"}}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[)"
       R"({"content":[{"text":"Let me look","type":"text"},)"
       R"({"id":"c1","input":{"city":"Paris"},"name":"f","type":"tool_use"},)"
       R"({"id":"c2","input":5,"name":"g","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"id":"c3","input":"raw","name":"h","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"id":"c4","input":null,"name":"k","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":"done","role":"assistant"}],"model":"claude-default","stream":false})"},
      {"tool results: every content form, one user message each, in order",
       {{"messages",
         {tool_message("t1", {{"tool_result", {{"data", {{"ok", true}}}}}}),
          tool_message("t2", {{"tool_result", {{"data", "plain"}}}}),
          tool_message("t3", {{"tool_result", {{"data", nullptr}}}}),
          tool_message("t4", {{"tool_result",
                               {{"data", {{"x", 1}}},
                                {"llm_override", {{"kind", "text"}, {"text", "shown"}}}}}}),
          tool_message("t5", {{"tool_result",
                               {{"data", 1}, {"llm_override", {{"kind", "json"}, {"value", "s"}}}}}}),
          tool_message("t6",
                       {{"tool_result",
                         {{"data", 1},
                          {"llm_override", {{"kind", "json"}, {"value", {1, {{"k", "v"}}}}}}}}}),
          tool_message(
              "t7",
              {{"tool_result",
                {{"data", 1},
                 {"llm_override",
                  {{"kind", "parts"},
                   {"parts",
                    {{{"type", "text"}, {"text", "p"}},
                     {{"type", "image"},
                      {"source", {{"type", "url"}, {"url", "https://a/i.png"}}}}}}}}}}}),
          tool_message("t8", {{"tool_result",
                               {{"data", 1},
                                {"llm_override",
                                 {{"kind", "provider_raw"},
                                  {"provider", "anthropic"},
                                  {"value", 42}}}}}}),
          tool_message("t9", {{"tool_result",
                               {{"data", {{"d", 1}}},
                                {"llm_override",
                                 {{"kind", "provider_raw"},
                                  {"provider", "openai"},
                                  {"value", "not for us"}}}}}}),
          tool_message("t10", {{"content", "text result"}}),
          tool_message("t11",
                       {{"content", {{"source", {{"type", "url"}, {"url", "https://a/i"}}}}}}),
          {{"role", "tool"}, {"content", "no call id"}}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[)" +
           tool_result("t1", R"([{"text":"{\"ok\":true}","type":"text"}])") + "," +
           tool_result("t2", R"("plain")") + "," +
           tool_result("t3", R"([{"text":"null","type":"text"}])") + "," +
           tool_result("t4", R"("shown")") + "," + tool_result("t5", R"("s")") + "," +
           tool_result("t6", R"([{"text":"[1,{\"k\":\"v\"}]","type":"text"}])") + "," +
           tool_result("t7",
                       R"([{"text":"p","type":"text"},)"
                       R"({"source":{"type":"url","url":"https://a/i.png"},"type":"image"}])") +
           "," + tool_result("t8", "42") + "," +
           tool_result("t9", R"([{"text":"{\"d\":1}","type":"text"}])") + "," +
           tool_result("t10", R"("text result")") + "," + tool_result("t11", R"("")") + "," +
           R"({"content":"no call id","role":"user"}],"model":"claude-default","stream":false})"},
      {"images: a URL, inline data without a media type, a local file dropped with a warning",
       {{"messages",
         {{{"role", "user"}, {"content", {{"source", {{"type", "url"}, {"url", "https://a/i.png"}}}}}},
          {{"role", "user"}, {"content", {{"source", {{"type", "base64"}, {"data", "iVBO"}}}}}},
          {{"role", "user"}, {"content", {{"source", {{"type", "file"}, {"path", "/tmp/i.png"}}}}}},
          {{"role", "user"},
           {"content",
            {{{"type", "text"}, {"text", "look"}},
             {{"type", "image"},
              {"source", {{"type", "base64"}, {"data", "/9j/"}}},
              {"media_type", "image/jpeg"}}}}}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[)"
       R"({"content":[{"source":{"type":"url","url":"https://a/i.png"},"type":"image"}],"role":"user"},)"
       R"({"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
       R"({"content":[],"role":"user"},)"
       R"({"content":[{"text":"look","type":"text"},)"
       R"({"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}],)"
       R"("model":"claude-default","stream":false})",
       {kLocalImage}},
      {"32-bit settings widened: 0.7 as 0.699999988079071, NaN and infinity as null",
       JsonValue::object(),
       [](ModelRequest& r) {
         // The nearest 32-bit float to 0.7 lies slightly below it. Widened to a double it prints
         // as 0.699999988079071, so the body shows the stored value and not the decimal that was
         // typed.
         r.temperature = 0.7f;
         // JSON has no spelling for NaN. The key stays in the body with null, which differs from a
         // setting that was never given and has no key at all.
         r.top_p = std::numeric_limits<float>::quiet_NaN();
       },
       false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,)"
       R"("temperature":0.699999988079071,"top_p":null})"},
      {"an infinite temperature and a plain top_p",
       JsonValue::object(),
       [](ModelRequest& r) {
         // Infinity goes the same way as NaN, here on the other setting, so the two rows together
         // cover both.
         r.temperature = std::numeric_limits<float>::infinity();
         // One half is exact in binary, so widening does not change its digits.
         r.top_p = 0.5f;
       },
       false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,)"
       R"("temperature":null,"top_p":0.5})"},
      {"tools with their schemas as given, and a tool named by the choice",
       {{"tools",
         {{{"name", "get"}, {"description", "d"}, {"parameters", {{"type", "object"}}}},
          {{"name", "put"}, {"description", ""}, {"parameters", nullptr}}}},
        {"tool_choice", {{"name", "get"}}}},
       same, false,
       R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,)"
       R"("tool_choice":{"name":"get","type":"tool"},"tools":[)"
       R"({"description":"d","input_schema":{"type":"object"},"name":"get"},)"
       R"({"description":"","input_schema":null,"name":"put"}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Built afresh for each row, so a tweak cannot carry over into the next one.
    ModelRequest request = request_of(row.request);
    row.tweak(request);
    // Declared outside the callable because it is filled while the log is being captured and
    // compared afterwards.
    JsonValue body;
    // The build runs inside the capture, so just the lines it prints are compared.
    // "claude-default" is the fallback model: a request that names its own, such as "claude-own",
    // keeps it.
    EXPECT_EQ(logged([&] {
                body = AnthropicProvider::build_request_body("claude-default", request, row.stream);
              }),
              row.warnings);
    // Compared as text and not as JSON values, so the order of keys and the spelling of numbers
    // count as well.
    EXPECT_EQ(compact(body), row.body);
  }
}

// Four exact, case-sensitive texts are understood: "auto" and "none" become the type auto,
// "required" and "any" the type any. An object that has a type goes through untouched, extras
// included. One with only a text name becomes a tool choice holding that name and nothing else.
// Whatever fits none of these is dropped without stopping the body.
TEST(AnthropicBody, ToolChoice) {
  struct Row {
    const char* label;
    JsonValue choice;
    // No value means that the key must be missing from the body, not that it is sent as null.
    std::optional<JsonValue> sent;
  };
  // The array row calls JsonValue::array because nlohmann reads a brace list of pairs that start
  // with a text as an object, which is how the other rows write theirs.
  const Row rows[] = {
      {"auto", "auto", JsonValue{{"type", "auto"}}},
      {"none is sent as auto", "none", JsonValue{{"type", "auto"}}},
      {"required", "required", JsonValue{{"type", "any"}}},
      {"any", "any", JsonValue{{"type", "any"}}},
      {"another text", "tool", std::nullopt},
      {"a text in another case", "Auto", std::nullopt},
      {"an object with a type, as is", {{"type", "none"}, {"extra", 1}},
       JsonValue{{"type", "none"}, {"extra", 1}}},
      {"an object with a type and a name, as is", {{"type", "tool"}, {"name", "f"}},
       JsonValue{{"type", "tool"}, {"name", "f"}}},
      {"a name only", {{"name", "f"}, {"other", true}}, JsonValue{{"type", "tool"}, {"name", "f"}}},
      {"a name that is not a text", {{"name", 5}}, std::nullopt},
      {"an empty object", JsonValue::object(), std::nullopt},
      {"null", nullptr, std::nullopt},
      {"a boolean", true, std::nullopt},
      {"a number", 3, std::nullopt},
      {"an array", JsonValue::array({"auto"}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // No tools: the choice is sent all the same.
    ModelRequest request;
    // Set directly on the request and not through request_of, so odd values such as 3 or true
    // reach the builder without passing the deserializer first.
    request.tool_choice = row.choice;
    const JsonValue body = AnthropicProvider::build_request_body("m", request, false);
    auto found = body.find("tool_choice");
    if (row.sent) {
      // Stops the test here because the next line reads through the iterator, which is not allowed
      // at the end. The rows after a missing choice are then not run.
      ASSERT_NE(found, body.end());
      EXPECT_EQ(*found, *row.sent);
    } else {
      // The streamed value is evaluated only when the check fails, and in that case the iterator
      // does point at a member.
      EXPECT_EQ(found, body.end()) << *found;
    }
    // An empty tool list leaves its key out, unlike an empty message list, which the bodies above
    // post as [].
    EXPECT_FALSE(body.contains("tools"));
  }
}

// A text is passed on as it is, and any other value shown here is written as compact JSON and
// wrapped in a single text block.
TEST(AnthropicBody, ToolResultContent) {
  EXPECT_EQ(anthropic::tool_result_content("x"), JsonValue("x"));
  // An empty text stays an empty text and does not turn into an empty list of blocks.
  EXPECT_EQ(anthropic::tool_result_content(""), JsonValue(""));
  EXPECT_EQ(compact(anthropic::tool_result_content({{"b", 1.5}, {"a", "é"}})),
            R"([{"text":"{\"a\":\"é\",\"b\":1.5}","type":"text"}])");
  EXPECT_EQ(compact(anthropic::tool_result_content(false)), R"([{"text":"false","type":"text"}])");
}

// Calls the function directly, so the expected texts hold real line breaks where the golden bodies
// hold their escaped form. The last check covers a byte that is not UTF-8: nlohmann's dump throws
// on one by default, but here it has to come out as U+FFFD between the quotes.
TEST(AnthropicBody, StructuredOutputInstruction) {
  // Only the inner schema is printed, without the wrapper around it, indented by two blanks and
  // with sorted keys, so "a" comes before "z" although it was given second.
  EXPECT_EQ(anthropic::structured_output_instruction(
                {{"type", "json_schema"}, {"json_schema", {{"schema", {{"z", 1}, {"a", {1, 2}}}}}}}),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n"
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"z\": 1\n}\n\n"
            "Respond with ONLY the JSON object \xE2\x80\x94 no other text, no markdown, no code "
            "fences.");
  // A "json_schema" member that is not an object: the whole format.
  EXPECT_EQ(anthropic::structured_output_instruction(
                {{"type", "json_schema"}, {"json_schema", "s"}}),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n"
            "{\n  \"json_schema\": \"s\",\n  \"type\": \"json_schema\"\n}\n\n"
            "Respond with ONLY the JSON object \xE2\x80\x94 no other text, no markdown, no code "
            "fences.");
  // A text that is not UTF-8 does not stop the body.
  EXPECT_NE(anthropic::structured_output_instruction(JsonValue(std::string("\xFF")))
                .find("\"\xEF\xBF\xBD\""),
            std::string::npos);
}

}  // namespace

}  // namespace anthropic_body_test
