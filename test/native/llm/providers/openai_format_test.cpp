/*
 * Checks how chat messages, tool results, tool choices and whole requests are turned into the JSON
 * of the OpenAI chat protocol, and how replies in that protocol are read back. Most tests are
 * tables whose rows hold input and expected output, with the input parsed by the library's own
 * deserializers rather than built by hand. The small converters in openai_format come first, then
 * the complete bodies of the compatible and the OpenAI provider built from the same request, then
 * reply parsing with and without the extra fields. Content that cannot be sent is expected to
 * vanish from the output and leave a warning, so the log text is compared as strictly as the JSON.
 */
#include "llm/providers/openai_format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "llm/providers/openai.hpp"
#include "llm/providers/openai_chat.hpp"
#include "llm/providers/openai_compat.hpp"
#include "logged_lines.hpp"

namespace openai_format_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::logged;

// The fixed start of a captured warning: level, log target and message prefix. Lines are compared
// whole, so the two leading spaces matter as well.
const std::string kFormat = "  WARN vornek_llm::providers::openai_format: openai-compat: ";
// The three escaped bytes are the UTF-8 form of an em dash. The literal ends in "; " so that a row
// can append which kind of content was dropped.
const std::string kLocal =
    "local file source is not supported \xE2\x80\x94 use a URL or base64 source instead; ";

// Wraps the object in a one-element array, because the deserializer reads a message list, and
// hands back the single entry. Rows can thus use the shorthand content forms that the deserializer
// accepts.
ChatMessage message(const JsonValue& json) {
  auto read = ChatMessage::deserialize_value(JsonValue::array({json}));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return read->at(0);
}

// Takes the JSON by value so it can be completed: a request without "tools" gets an empty list,
// while a row that lists tools keeps its own. The expected bodies in the rows without tools show
// that an empty list puts no "tools" key on the wire.
ModelRequest request(JsonValue json) {
  if (!json.contains("tools")) json["tools"] = JsonValue::array();
  auto read = ModelRequest::deserialize(std::move(json));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return *read;
}

// The next three build the "source" object of an input part. In this JSON library a braced list of
// pairs that start with a string becomes an object, which is why no object call is needed.
JsonValue b64(const char* data) { return {{"type", "base64"}, {"data", data}}; }
JsonValue url(const char* u) { return {{"type", "url"}, {"url", u}}; }
JsonValue local(const char* path) { return {{"type", "file"}, {"path", path}}; }
// Unlike the three helpers above, this builds an expected output part, with the address nested one
// level down as the chat protocol wants it.
JsonValue image_url(const char* u) { return {{"type", "image_url"}, {"image_url", {{"url", u}}}}; }

}  // namespace

// Each row must match twice, in the JSON produced and in the warnings logged. A part that
// disappears silently fails, and so does a warning for content that was kept.
TEST(OpenAiFormat, ContentParts) {
  const JsonValue handle = {{"type", "handle"},
                            {"handle", {{"id", "h-1"}, {"kind", "image"}}}};
  // Belongs to a provider other than the one being targeted, so the id means nothing to the
  // receiver and the part is expected to be dropped.
  const JsonValue foreign = {{"type", "provider_file"}, {"provider", "anthropic"}, {"id", "f-9"}};
  struct Row {
    const char* label;
    JsonValue content;
    JsonValue wire;
    // The complete warnings in the order logged; an empty list demands silence.
    std::vector<std::string> lines;
  };
  // A plain string stays a string, while other content becomes an array, even an empty one once
  // its parts are dropped. Lists are spelled JsonValue::array because bare braces around
  // string-led pairs would make an object. The audio format is what follows "audio/" in the media
  // type: "audio/x-m4a" gives "x-m4a" and "audio/" gives an empty string, while a missing type or
  // "video/mp4" falls back to "mp3". Neighbouring parts survive a drop in their original order, as
  // the video row shows.
  const Row rows[] = {
      {"text is a string", "hi", "hi", {}},
      {"a single image from inline data, image/png by default",
       {{"source", b64("iVBO")}},
       JsonValue::array({image_url("data:image/png;base64,iVBO")}),
       {}},
      {"a single image from a local file",
       {{"source", local("/x.png")}},
       JsonValue::array(),
       {kFormat + kLocal + "image content dropped."}},
      {"text, video, text: one warning",
       JsonValue::array({{{"type", "text"}, {"text", "a"}},
                         {{"type", "video"}, {"source", url("https://v")}},
                         {{"type", "text"}, {"text", "b"}}}),
       JsonValue::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}),
       {kFormat + "video chat input is not supported by this provider; video content dropped."}},
      {"audio formats",
       JsonValue::array({{{"type", "audio"}, {"source", b64("A")}, {"media_type", "audio/wav"}},
                         {{"type", "audio"}, {"source", b64("B")}, {"media_type", "audio/x-m4a"}},
                         {{"type", "audio"}, {"source", b64("C")}, {"media_type", "video/mp4"}},
                         {{"type", "audio"}, {"source", b64("D")}},
                         {{"type", "audio"}, {"source", b64("E")}, {"media_type", "audio/"}}}),
       JsonValue::array(
           {{{"type", "input_audio"}, {"input_audio", {{"data", "A"}, {"format", "wav"}}}},
            {{"type", "input_audio"}, {"input_audio", {{"data", "B"}, {"format", "x-m4a"}}}},
            {{"type", "input_audio"}, {"input_audio", {{"data", "C"}, {"format", "mp3"}}}},
            {{"type", "input_audio"}, {"input_audio", {{"data", "D"}, {"format", "mp3"}}}},
            {{"type", "input_audio"}, {"input_audio", {{"data", "E"}, {"format", ""}}}}}),
       {}},
      {"audio that cannot be sent",
       JsonValue::array({{{"type", "audio"}, {"source", url("https://a.mp3")}},
                         {{"type", "audio"}, {"source", local("/a.mp3")}}}),
       JsonValue::array(),
       {kFormat + "audio URL inputs are not supported; pass base64 data via "
                  "AudioContent::from_base64 instead. Audio content dropped.",
        kFormat + kLocal + "audio content dropped."}},
      {"files: URL and inline data as image parts, local path dropped",
       JsonValue::array(
           {{{"type", "file"}, {"source", url("https://d.pdf")}, {"media_type", "application/pdf"}},
            {{"type", "file"}, {"source", b64("JVBE")}, {"media_type", "application/pdf"}},
            {{"type", "file"}, {"source", local("/d.pdf")}, {"media_type", "application/pdf"}}}),
       JsonValue::array({image_url("https://d.pdf"), image_url("data:application/pdf;base64,JVBE")}),
       {kFormat + kLocal + "file content dropped."}},
      {"handles and other providers' files need a content store",
       JsonValue::array({{{"type", "image"}, {"source", handle}},
                         {{"type", "file"}, {"source", foreign}, {"media_type", "application/pdf"}}}),
       JsonValue::array(),
       {"  WARN vornek::content: ContentHandle requires a wired ContentStore to resolve; image "
        "content dropped. target_provider=OpenAi handle_id=\"h-1\" handle_kind=\"image\" "
        "kind=\"image\"",
        "  WARN vornek::content: ProviderFile from a different provider requires a wired "
        "ContentStore to rehost; file content dropped. target_provider=OpenAi "
        "source_provider=Anthropic file_id=\"f-9\" kind=\"file\""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Parsed before the capture starts, so the compared lines come from the conversion alone.
    const ChatMessage m = message({{"role", "user"}, {"content", row.content}});
    JsonValue wire;
    // The capture returns the log lines, so the converted value has to leave the lambda through
    // the outer variable.
    EXPECT_EQ(logged([&] { wire = openai_format::content_parts(m.content); }), row.lines);
    EXPECT_EQ(wire, row.wire);
  }
}

// Covers the order in which a tool message's text is chosen: an override that applies comes first,
// then the result's data, then the plain message content. Images cannot go into the text and are
// returned separately as parts.
TEST(OpenAiFormat, ToolResultText) {
  const JsonValue image_part = {{"type", "image"}, {"source", url("https://i")}};
  struct Row {
    const char* label;
    JsonValue message;
    // Matters for raw overrides, which apply only when they name the provider being written for.
    ProviderId provider;
    std::string text;
    // Just a count; the shape of such a part on the wire is checked by the request body test
    // further down.
    std::size_t parts;
  };
  // Data that is a string is used bare, and other data as compact JSON text, so {"a":1} stays
  // {"a":1} and 1 becomes "1". In the parts override the texts "a" and "b" are joined by a newline
  // although an image stood between them. The two raw rows have the same message and differ in
  // provider alone: OpenAi gets {"r":2}, OpenAiCompat falls back to "1".
  const Row rows[] = {
      {"not a tool message", {{"role", "user"}, {"content", "x"}}, ProviderId::OpenAi, "", 0},
      {"data as text", {{"role", "tool"}, {"content", "c"}, {"tool_result", {{"data", {{"a", 1}}}}}},
       ProviderId::OpenAi, R"({"a":1})", 0},
      {"a string's data unquoted",
       {{"role", "tool"}, {"content", "c"}, {"tool_result", {{"data", "sunny"}}}},
       ProviderId::OpenAi, "sunny", 0},
      {"text override",
       {{"role", "tool"}, {"content", "c"},
        {"tool_result", {{"data", 1}, {"llm_override", {{"kind", "text"}, {"text", "t"}}}}}},
       ProviderId::OpenAi, "t", 0},
      {"parts override: texts joined, the image an extra part",
       {{"role", "tool"}, {"content", "c"},
        {"tool_result",
         {{"data", 1},
          {"llm_override",
           {{"kind", "parts"},
            {"parts", JsonValue::array({{{"type", "text"}, {"text", "a"}}, image_part,
                                        {{"type", "text"}, {"text", "b"}}})}}}}}},
       ProviderId::OpenAi, "a\nb", 1},
      {"raw override for this provider",
       {{"role", "tool"}, {"content", "c"},
        {"tool_result",
         {{"data", 1},
          {"llm_override", {{"kind", "provider_raw"}, {"provider", "openai"}, {"value", {{"r", 2}}}}}}}},
       ProviderId::OpenAi, R"({"r":2})", 0},
      {"raw override for another provider falls back to the data",
       {{"role", "tool"}, {"content", "c"},
        {"tool_result",
         {{"data", 1},
          {"llm_override", {{"kind", "provider_raw"}, {"provider", "openai"}, {"value", {{"r", 2}}}}}}}},
       ProviderId::OpenAiCompat, "1", 0},
      {"no result: the content", {{"role", "tool"}, {"content", "plain"}}, ProviderId::OpenAi,
       "plain", 0},
      {"no result, a single image", {{"role", "tool"}, {"content", {{"source", url("https://i")}}}},
       ProviderId::OpenAi, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = openai_format::tool_result_text(message(row.message), row.provider);
    EXPECT_EQ(got.text, row.text);
    EXPECT_EQ(got.parts.size(), row.parts);
  }
}

// An empty optional means the choice has no wire form, and the caller is then expected to leave
// the field out.
TEST(OpenAiFormat, WireToolChoice) {
  struct Row {
    JsonValue choice;
    std::optional<JsonValue> wire;
  };
  // Known words pass through except "any", which the protocol calls "required". An object with a
  // "type" key is forwarded untouched, even when the type is the number 7. Without "type", a
  // string "name" is wrapped as a function choice, so {"name":"f"} gains the outer object, while a
  // name of 5, a boolean or null yields nothing.
  const Row rows[] = {
      {"auto", JsonValue("auto")},
      {"none", JsonValue("none")},
      {"required", JsonValue("required")},
      {"any", JsonValue("required")},
      {"sometimes", std::nullopt},
      {{{"type", "function"}, {"function", {{"name", "f"}}}},
       JsonValue{{"type", "function"}, {"function", {{"name", "f"}}}}},
      {{{"type", 7}}, JsonValue{{"type", 7}}},
      {{{"name", "f"}}, JsonValue{{"function", {{"name", "f"}}}, {"type", "function"}}},
      {{{"name", 5}}, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    // Rows have no label here, so the input itself identifies a failing one.
    SCOPED_TRACE(row.choice.dump());
    EXPECT_EQ(openai_format::wire_tool_choice(row.choice), row.wire);
  }
}

TEST(OpenAiChatBody, Bodies) {
  // Each row: the request, the compatible body, and what the OpenAI body changes (a JSON merge
  // patch); JSON texts, since the bodies nest deeply.
  struct Row {
    const char* label;
    const char* request;
    const char* compat;
    // In a merge patch a null deletes the key and an array replaces the old one whole. "{}"
    // therefore says that both bodies are equal, {"max_tokens":null,"max_completion_tokens":256}
    // renames the limit, and the raw tool result row has to repeat its entire message list.
    const char* openai_changes;
  };
  // "dm" is the default model passed in by the loop, so it shows up wherever the request names
  // none. Tool call arguments travel as a string of JSON text: the string x becomes "\"x\"" with
  // its quotes, and an object becomes its compact dump. An empty assistant text beside tool calls
  // is sent as null. Media found in a tool result moves to a user message placed right after the
  // tool message.
  const Row rows[] = {
      {"nothing set: messages, model, stream",
       R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"dm","stream":false})", "{}"},
      {"token limit under each provider's key; the request's model wins",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"model":"m2"})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m2","stream":false,"max_tokens":256})",
       R"({"max_tokens":null,"max_completion_tokens":256})"},
      {"a tool message with media in its result, then the user message carrying it",
       R"({"messages":[
           {"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":"x"}]},
           {"role":"tool","content":"ignored","tool_call_id":"c1","name":"f",
            "tool_result":{"data":1,"llm_override":{"kind":"parts","parts":[
              {"type":"text","text":"seen"},
              {"type":"image","source":{"type":"url","url":"https://i"}}]}}}]})",
       R"({"messages":[
           {"content":null,"role":"assistant","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"f","arguments":"\"x\""}}]},
           {"content":"seen","role":"tool","tool_call_id":"c1"},
           {"content":[{"type":"image_url","image_url":{"url":"https://i"}}],"role":"user"}],
         "model":"dm","stream":false})",
       "{}"},
      {"an assistant text beside tool calls is kept",
       R"({"messages":[{"role":"assistant","content":"calling",
           "tool_calls":[{"id":"c1","name":"f","arguments":{"a":1}}]}]})",
       R"({"messages":[{"content":"calling","role":"assistant","tool_calls":[
           {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}],
         "model":"dm","stream":false})",
       "{}"},
      {"a json_schema response format is sent as given",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"x":1}}})",
       R"({"messages":[],"model":"dm","stream":false,
         "response_format":{"type":"json_schema","json_schema":{"x":1}}})",
       "{}"},
      {"any other response format is wrapped",
       R"({"messages":[],"response_format":{"type":"object"}})",
       R"({"messages":[],"model":"dm","stream":false,"response_format":{"type":"json_schema",
         "json_schema":{"name":"structured_output","schema":{"type":"object"},"strict":true}}})",
       "{}"},
      {"raw tool results: each provider shows its own",
       R"({"messages":[{"role":"tool","content":"c","tool_result":{"data":"data",
           "llm_override":{"kind":"provider_raw","provider":"openai","value":"raw"}}}]})",
       R"({"messages":[{"content":"data","role":"tool"}],"model":"dm","stream":false})",
       R"({"messages":[{"content":"raw","role":"tool"}]})"},
      {"tools, tool choice, modalities, image and audio settings",
       R"({"messages":[],"tools":[{"name":"f","description":"d","parameters":{"type":"object"}}],
         "tool_choice":{"name":"f"},"modalities":["text","audio"],"image_config":{"n":1},
         "audio_config":{"voice":"v"}})",
       R"({"messages":[],"model":"dm","stream":false,
         "tools":[{"type":"function","function":{"name":"f","description":"d",
           "parameters":{"type":"object"}}}],
         "tool_choice":{"type":"function","function":{"name":"f"}},
         "modalities":["text","audio"],"image_config":{"n":1},"audio":{"voice":"v"}})",
       "{}"},
      {"a tool choice that means nothing is left out",
       R"({"messages":[],"tool_choice":"sometimes"})",
       R"({"messages":[],"model":"dm","stream":false})", "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ModelRequest r = request(JsonValue::parse(row.request));
    const JsonValue compat = JsonValue::parse(row.compat);
    EXPECT_EQ(OpenAiCompatProvider::build_request_body("dm", r, false), compat);
    // A copy, since the patch changes its target in place and the compatible body serves as the
    // common base.
    JsonValue openai = compat;
    openai.merge_patch(JsonValue::parse(row.openai_changes));
    EXPECT_EQ(OpenAiProvider::build_request_body("dm", r, false), openai);
  }
}

// The settings are floats in the request but doubles in JSON, and JSON has no way to write NaN or
// infinity.
TEST(OpenAiChatBody, SamplingSettingsAreWidenedAndThoseWithoutANumberAreNull) {
  ModelRequest r = request({{"messages", JsonValue::array()}});
  r.temperature = 0.7f;
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  const JsonValue body = OpenAiCompatProvider::build_request_body("m", r, true);
  // Exact equality is right because every float fits a double without loss. The value is the
  // widened 0.7f, about 0.699999988, and not the double 0.7.
  EXPECT_EQ(body["temperature"].get<double>(), static_cast<double>(0.7f));
  EXPECT_TRUE(body["top_p"].is_null());
  // The last argument of build_request_body ends up as the "stream" flag; the table above covers
  // false.
  EXPECT_EQ(body["stream"], true);
  // The second value without a number is tried on the other provider, so both body builders are
  // held to the null rule.
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(OpenAiProvider::build_request_body("m", r, false)["temperature"].is_null());
}

// Reads one rich reply under both flavors, then sparse replies whose optional fields must stay
// empty, then bodies that must be refused with an exact message.
TEST(OpenAiChatReply, Replies) {
  // Filled with competing and odd values on purpose: two choices, two reasoning fields, a citation
  // given as a bare string, another whose url is a number, and tool arguments that are not JSON.
  const std::string full = R"({"model":"gpt-4o","choices":[{"message":{"content":"a",
      "reasoning_content":"rc","reasoning":"r","citations":["u",{"title":"t","url":5}],
      "tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"nope"}}]},
      "finish_reason":"stop"},{"message":{"content":"b"}}],
      "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500,
      "completion_tokens_details":{"reasoning_tokens":3}}})";
  for (bool extras : {false, true}) {
    SCOPED_TRACE(extras);
    // keep_extras decides about reasoning, citations and the reasoning token count; the checks
    // outside the branch hold for both settings.
    auto got = read_chat_reply(full, ChatReplyFlavor{.keep_extras = extras});
    ASSERT_TRUE(got) << got.error().message();
    // The first choice counts; the "b" of the second is ignored.
    EXPECT_EQ(got->content, "a");
    EXPECT_EQ(got->model, "gpt-4o");
    EXPECT_EQ(got->finish_reason, "stop");
    ASSERT_EQ(got->tool_calls.size(), 1u);
    // The arguments "nope" do not parse, which turns them into null instead of failing the whole
    // reply.
    EXPECT_TRUE(got->tool_calls[0].arguments.get().is_null());
    ASSERT_TRUE(got->usage);
    EXPECT_EQ(got->usage->total_tokens, 1500u);
    // The count of 3 is present in the body both times, but without the extras it is reported as
    // 0.
    EXPECT_EQ(got->usage->reasoning_tokens, extras ? 3u : 0u);
    ASSERT_TRUE(got->cost);
    // The cost follows from the model name and the token counts. At 2.50 per million prompt tokens
    // and 10 per million completion tokens, 1000 and 500 tokens give 0.0025 + 0.005 = 0.0075. The
    // tolerance absorbs floating-point rounding.
    EXPECT_NEAR(*got->cost, 0.0075, 1e-12);
    EXPECT_TRUE(got->metadata.get().is_null());
    if (extras) {
      ASSERT_TRUE(got->reasoning);
      // "reasoning_content" wins over "reasoning" when a reply has both.
      EXPECT_EQ(got->reasoning->text, "rc");
      ASSERT_EQ(got->citations.size(), 2u);
      EXPECT_EQ(got->citations[0].url, "u");
      // A url that is not a string becomes empty, and the citation is kept with its title.
      EXPECT_EQ(got->citations[1].url, "");
      EXPECT_EQ(got->citations[1].title, "t");
    } else {
      EXPECT_FALSE(got->reasoning);
      EXPECT_TRUE(got->citations.empty());
    }
  }
  // With "reasoning_content" absent, "reasoning" is used instead. Null content and missing usage
  // must come out as empty optionals, and without usage there is nothing to price.
  auto only_reasoning = read_chat_reply(
      R"({"model":"m","choices":[{"message":{"content":null,"reasoning":"r"}}]})",
      ChatReplyFlavor{.keep_extras = true});
  ASSERT_TRUE(only_reasoning);
  EXPECT_EQ(only_reasoning->reasoning->text, "r");
  EXPECT_FALSE(only_reasoning->content);
  EXPECT_FALSE(only_reasoning->usage);
  EXPECT_FALSE(only_reasoning->cost);

  // A model without a known price keeps its usage but gets no cost, which differs from a cost of
  // zero. The empty message object is accepted too.
  auto unpriced = read_chat_reply(
      R"({"model":"no-such-model-anywhere","choices":[{"message":{}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
      ChatReplyFlavor{});
  ASSERT_TRUE(unpriced);
  EXPECT_TRUE(unpriced->usage);
  EXPECT_FALSE(unpriced->cost);

  struct Failure {
    std::string body;
    std::string message;
  };
  // The first body is well formed and fails for having no choice to read. The second is 28
  // characters long, so column 28 is its closing brace, the point where "model" is known to be
  // missing. The third is not JSON, and stops at its first character.
  const Failure failures[] = {
      {R"({"model":"m","choices":[]})", "completion error: invalid response: empty choices array"},
      {R"({"choices":[{"message":{}}]})",
       "completion error: invalid response: serialization error: missing field `model` at line 1 "
       "column 28"},
      {"<html>", "completion error: invalid response: serialization error: expected value at line "
                 "1 column 1"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    auto got = read_chat_reply(f.body, ChatReplyFlavor{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), f.message);
  }
}

}  // namespace openai_format_test
