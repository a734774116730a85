/*
 * Checks how a `ModelRequest` is turned into the JSON body of the Responses format. Tables pair a
 * request, a tool choice or a single content part with the exact JSON expected and with the
 * warning lines that must be logged when content is left out. The builder runs inside `logged`,
 * which hands back those lines, so a part dropped silently fails just like a wrong body. The last
 * test writes a body as text to fix key order and number format.
 */
#include "llm/providers/responses_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/text_writer.hpp"
#include "logged_lines.hpp"

namespace responses_body_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::logged;

// Start of the warnings this format logs itself. The ones beginning with `kContent` come from a
// different log target, so the prefix also pins down which of the two reported a drop.
constexpr std::string_view kOwn =
    "  WARN vornek_llm::providers::responses_format: fal Responses API: ";
constexpr std::string_view kContent = "  WARN vornek::content: ";

// The three escaped bytes are the UTF-8 form of a long dash. The space after them matters, as a
// hexadecimal escape would otherwise take in following hex digits.
std::string local_line(std::string_view kind) {
  return std::string(kOwn) +
         "local file source is not supported \xe2\x80\x94 use a URL or base64 source instead; " +
         std::string(kind) + " content dropped.";
}
// `kind` names the content that was dropped, whereas `handle_kind` is fixed to "image" because it
// belongs to the shared handle. A dropped file thus logs handle_kind="image" with kind="file".
std::string handle_line(std::string_view kind) {
  return std::string(kContent) + "ContentHandle requires a wired ContentStore to resolve; " +
         std::string(kind) +
         " content dropped. target_provider=Responses handle_id=\"h-1\" handle_kind=\"image\" "
         "kind=\"" +
         std::string(kind) + "\"";
}
// The file id is fixed, so rows expecting this line have to use "f-1" as their provider file.
std::string foreign_line(std::string_view source, std::string_view kind) {
  return std::string(kContent) +
         "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
         std::string(kind) +
         " content dropped. target_provider=Responses source_provider=" + std::string(source) +
         " file_id=\"f-1\" kind=\"" + std::string(kind) + "\"";
}
const std::string kAudioUrlLine =
    std::string(kOwn) +
    "audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 "
    "instead. Audio content dropped.";
const std::string kVideoLine =
    std::string(kOwn) + "video chat input is not supported; video content dropped.";

// Its id and kind are repeated as text in `handle_line`, so both have to be changed together. The
// file and audio rows use this image handle too.
const ContentHandle kHandle{"h-1", ContentKind::Image};

ChatMessage message(ChatRole role, MessageContent content, std::vector<ToolCall> calls = {}) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  m.tool_calls = std::move(calls);
  return m;
}
// Call id and result are both optional because the rows also cover a tool message lacking either.
// Without a result the message's own content supplies the output.
ChatMessage tool_message(std::optional<std::string> call_id, std::optional<ToolOutput> result,
                         MessageContent content = std::string()) {
  ChatMessage m = message(ChatRole::Tool, std::move(content));
  m.tool_call_id = std::move(call_id);
  m.tool_result = std::move(result);
  return m;
}
ModelRequest with_messages(std::vector<ChatMessage> messages) {
  ModelRequest request;
  request.messages = std::move(messages);
  return request;
}
// A braced list whose elements are all pairs starting with a string becomes a JSON object here and
// not an array of arrays. The helpers below build their objects the same way.
JsonValue text(std::string_view type, std::string_view value) {
  return {{"type", type}, {"text", value}};
}
// `content` is an array of parts even when there is just one text, so callers wrap a single part
// in its own braces.
JsonValue item(std::string_view role, JsonValue content) {
  return {{"role", role}, {"content", std::move(content)}};
}
// `output` is text in this format. Tool data that is not a string is therefore expected as JSON
// written into a string.
JsonValue call_output(std::string_view id, std::string_view output) {
  return {{"type", "function_call_output"}, {"call_id", id}, {"output", output}};
}
// The default "cfg" is the model name the runner passes as the configured one. A row names another
// only where the request overrides it.
JsonValue body(JsonValue input, std::string_view model = "cfg") {
  return {{"model", model}, {"input", std::move(input)}};
}

// Compares whole bodies, so a key that should not have been sent fails a row just as a missing one
// does.
TEST(ResponsesBody, RequestBodies) {
  // `lines` defaults to empty, and it is compared too: a row that lists no warning demands that
  // none is logged.
  struct Row {
    const char* label;
    ModelRequest request;
    JsonValue body;
    std::vector<std::string> lines = {};
  };
  // Sets more than this format sends. `top_p` and `modalities` must vanish, 256 moves to
  // `max_output_tokens`, the response format is copied as it is, and "m-2" takes the place of the
  // configured model.
  ModelRequest named = with_messages({});
  named.model = "m-2";
  named.top_p = 0.5f;  // never sent
  named.modalities = std::vector<std::string>{"text"};
  named.max_tokens = 256;
  named.response_format = JsonValue("json");

  // One tool has an empty description and the other null parameters. Both keys must still be sent
  // with those values and not be left out.
  ModelRequest tooled = with_messages({});
  tooled.tools = {{"lookup", "", JsonValue{{"type", "object"}}},
                  {"clock", "what time it is", JsonValue()}};

  // A temperature that is set but not finite keeps its key with the value null. An unset one has
  // no key at all, as the row without messages shows.
  ModelRequest cold = with_messages({});
  cold.temperature = std::numeric_limits<float>::quiet_NaN();
  ModelRequest hot = with_messages({});
  hot.temperature = std::numeric_limits<float>::infinity();

  // The row with tool overrides traces the choice of output: a text or JSON override wins over the
  // data 1, a raw payload is used when it is meant for Responses, and one meant for Azure is
  // ignored in favour of "data". Media in a tool result cannot go into the output text and moves
  // to a user item placed after it, unless none of it survives.
  const Row rows[] = {
      {"no messages: empty input, the configured model", with_messages({}),
       body(JsonValue::array())},
      {"the request's model wins; limits and formats renamed or copied; nothing else",
       named,
       {{"model", "m-2"},
        {"input", JsonValue::array()},
        {"max_output_tokens", 256},
        {"response_format", "json"}}},
      {"flat tools, empty description and null parameters kept",
       tooled,
       {{"model", "cfg"},
        {"input", JsonValue::array()},
        {"tools",
         {{{"type", "function"},
           {"name", "lookup"},
           {"description", ""},
           {"parameters", {{"type", "object"}}}},
          {{"type", "function"},
           {"name", "clock"},
           {"description", "what time it is"},
           {"parameters", nullptr}}}}}},
      {"temperature NaN",
       cold,
       {{"model", "cfg"}, {"input", JsonValue::array()}, {"temperature", nullptr}}},
      {"temperature infinite",
       hot,
       {{"model", "cfg"}, {"input", JsonValue::array()}, {"temperature", nullptr}}},
      {"empty user text keeps its one part",
       with_messages({message(ChatRole::User, std::string())}),
       body({item("user", {text("input_text", "")})})},
      {"system message in its place",
       with_messages({message(ChatRole::System, std::string("be brief")),
                      message(ChatRole::User, std::string("hi"))}),
       body({item("system", {text("input_text", "be brief")}),
             item("user", {text("input_text", "hi")})})},
      {"assistant text is output text; its calls follow as items, arguments compact and sorted",
       with_messages({message(ChatRole::Assistant, std::string(),
                              {{"c1", "f", JsonValue{{"b", 1}, {"a", JsonValue::array({true})}}},
                               {"c2", "g", JsonValue("raw")}})}),
       body({item("assistant", {text("output_text", "")}),
             {{"type", "function_call"},
              {"call_id", "c1"},
              {"name", "f"},
              {"arguments", "{\"a\":[true],\"b\":1}"}},
             {{"type", "function_call"},
              {"call_id", "c2"},
              {"name", "g"},
              {"arguments", "\"raw\""}}})},
      {"assistant parts are output text, other media as input",
       with_messages({message(
           ChatRole::Assistant,
           MessageContent::Parts{TextPart{"a"}, ImageContent{UrlSource{"https://x/i.png"}}})}),
       body({item("assistant", {text("output_text", "a"),
                                {{"type", "input_image"}, {"image_url", "https://x/i.png"}}})})},
      {"a whole-image message from a local path: empty content",
       with_messages({message(ChatRole::User, ImageContent{FileSource{"/etc/passwd"}})}),
       body({item("user", JsonValue::array())}),
       {local_line("image")}},
      {"text part kept, handle image dropped",
       with_messages(
           {message(ChatRole::User,
                    MessageContent::Parts{TextPart{"t"}, ImageContent{HandleSource{kHandle}}})}),
       body({item("user", {text("input_text", "t")})}),
       {handle_line("image")}},
      {"a tool message without a call id; its own tool calls are not read", with_messages({[] {
         // Built in a lambda that is called on the spot, because `tool_message` takes no tool
         // calls. The missing id becomes an empty `call_id`, and the call added here must not
         // produce a `function_call` item.
         ChatMessage m = tool_message(std::nullopt, std::nullopt, std::string("42"));
         m.tool_calls = {{"x", "y", JsonValue()}};
         return m;
       }()}),
       body({call_output("", "42")})},
      {"tool data that is not a string is written as compact JSON",
       with_messages({tool_message("c1", ToolOutput{JsonValue{{"z", 1.5}, {"a", nullptr}}})}),
       body({call_output("c1", "{\"a\":null,\"z\":1.5}")})},
      {"tool overrides: text, JSON, raw for this format, raw for another falls back to data",
       with_messages(
           {tool_message("t", ToolOutput{JsonValue(1), TextPayload{"shown"}}),
            tool_message("j", ToolOutput{JsonValue(1), JsonPayload{JsonValue::array({1, "a"})}}),
            tool_message("r",
                         ToolOutput{JsonValue("data"),
                                    ProviderRawPayload{ProviderId::Responses, JsonValue("raw")}}),
            tool_message("o",
                         ToolOutput{JsonValue("data"),
                                    ProviderRawPayload{ProviderId::Azure, JsonValue("raw")}})}),
       body({call_output("t", "shown"), call_output("j", "[1,\"a\"]"), call_output("r", "raw"),
             call_output("o", "data")})},
      {"tool result parts: texts joined by a line feed, media in a user item after it",
       with_messages({tool_message(
           "c1",
           ToolOutput{JsonValue(),
                      PartsPayload{{TextPart{"a"}, ImageContent{Base64Source{"iVBO"}, "image/jpeg"},
                                    TextPart{"b"}}}})}),
       body({call_output("c1", "a\nb"),
             item("user",
                  {{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,iVBO"}}})})},
      {"tool result whose only media is a local image: no user item",
       with_messages({tool_message(
           "c1", ToolOutput{JsonValue(), PartsPayload{{ImageContent{FileSource{"/tmp/i.png"}}}}})}),
       body({call_output("c1", "")}),
       {local_line("image")}},
      {"tool message without a result: an image content is its media",
       with_messages({tool_message("c1", std::nullopt, ImageContent{UrlSource{"https://x/i"}})}),
       body({call_output("c1", ""),
             item("user", {{{"type", "input_image"}, {"image_url", "https://x/i"}}})})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    JsonValue got;
    // The body has to be built inside the closure for its warnings to be captured. The list is
    // compared as a whole, so extra, missing or reordered lines all fail.
    EXPECT_EQ(logged([&] { got = responses_format::build_request_body(row.request, "cfg"); }),
              row.lines);
    EXPECT_EQ(got, row.body) << got.dump();
  }
}

// An accepted choice is sent, possibly rewritten. One that is not understood leaves the key out,
// without making the build fail.
TEST(ResponsesBody, ToolChoices) {
  struct Row {
    const char* label;
    JsonValue choice;
    // No value means that the key must be absent, which is stricter than expecting it to be null.
    std::optional<JsonValue> sent;
  };
  // Texts have to match exactly, so "auto " with its trailing space is dropped. An object with
  // only a name gains `type`, while one that already has a type passes through with its extra key
  // `x`. A name nested under `function` is not looked up.
  const Row rows[] = {
      {"auto", "auto", JsonValue("auto")},
      {"none", "none", JsonValue("none")},
      {"required", "required", JsonValue("required")},
      {"any means required", "any", JsonValue("required")},
      {"other texts", "auto ", std::nullopt},
      {"a name", {{"name", "lookup"}}, JsonValue{{"type", "function"}, {"name", "lookup"}}},
      {"a typed object unchanged",
       {{"type", "function"}, {"name", "lookup"}, {"x", 1}},
       JsonValue{{"type", "function"}, {"name", "lookup"}, {"x", 1}}},
      {"a nested function name", {{"function", {{"name", "lookup"}}}}, std::nullopt},
      {"a name that is no text", {{"name", 5}}, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"true", true, std::nullopt},
      {"an array", JsonValue::array({"auto"}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ModelRequest request;
    request.tool_choice = row.choice;
    JsonValue got = responses_format::build_request_body(request, "cfg");
    // The two outcomes need separate checks, since `at` throws when the key is missing.
    if (row.sent)
      EXPECT_EQ(got.at("tool_choice"), *row.sent);
    else
      EXPECT_FALSE(got.contains("tool_choice")) << got.dump();
  }
}

// Converts one part at a time, without a message around it, so each source and media type can be
// checked alone.
TEST(ResponsesBody, ContentParts) {
  struct Row {
    const char* label;
    ContentPart part;
    JsonValue sent;  // null: left out
    std::vector<std::string> lines = {};
  };
  // Missing or odd media types follow from the rows: an image without one is sent as image/png,
  // and an audio format is what follows "audio/", so "audio/" gives "" while "video/mp4" and no
  // type give "mp3". Provider files of Responses and OpenAI are accepted for images and files, but
  // for audio not even one of Responses is.
  const Row rows[] = {
      {"text", TextPart{"hi"}, text("input_text", "hi")},
      {"image url",
       ImageContent{UrlSource{"https://x/i"}},
       {{"type", "input_image"}, {"image_url", "https://x/i"}}},
      {"inline image without media type",
       ImageContent{Base64Source{"AAAA"}},
       {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}},
      {"image file of this format",
       ImageContent{ProviderFileSource{ProviderId::Responses, "f-1"}},
       {{"type", "input_image"}, {"file_id", "f-1"}}},
      {"image file of OpenAI",
       ImageContent{ProviderFileSource{ProviderId::OpenAi, "f-1"}},
       {{"type", "input_image"}, {"file_id", "f-1"}}},
      {"image file of Anthropic",
       ImageContent{ProviderFileSource{ProviderId::Anthropic, "f-1"}},
       nullptr,
       {foreign_line("Anthropic", "image")}},
      {"file url with name",
       FileContent{UrlSource{"https://x/d.pdf"}, "application/pdf", "d.pdf"},
       {{"type", "input_file"}, {"file_url", "https://x/d.pdf"}, {"filename", "d.pdf"}}},
      {"inline file",
       FileContent{Base64Source{"JVBE"}, "application/pdf"},
       {{"type", "input_file"}, {"file_url", "data:application/pdf;base64,JVBE"}}},
      {"file of OpenAI with name",
       FileContent{ProviderFileSource{ProviderId::OpenAi, "f-1"}, "text/plain", "a.txt"},
       {{"type", "input_file"}, {"file_id", "f-1"}, {"filename", "a.txt"}}},
      {"file of Gemini",
       FileContent{ProviderFileSource{ProviderId::Gemini, "f-1"}, "text/plain"},
       nullptr,
       {foreign_line("Gemini", "file")}},
      {"file from a handle",
       FileContent{HandleSource{kHandle}, "text/plain"},
       nullptr,
       {handle_line("file")}},
      {"file from a local path",
       FileContent{FileSource{"/x"}, "text/plain", "x"},
       nullptr,
       {local_line("file")}},
      {"audio wav",
       AudioContent{Base64Source{"UklG"}, "audio/wav"},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", "wav"}}}}},
      {"audio/ alone gives an empty format",
       AudioContent{Base64Source{"UklG"}, "audio/"},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", ""}}}}},
      {"video/mp4 gives mp3",
       AudioContent{Base64Source{"UklG"}, "video/mp4"},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", "mp3"}}}}},
      {"no MIME type gives mp3",
       AudioContent{Base64Source{"UklG"}},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", "mp3"}}}}},
      {"audio url", AudioContent{UrlSource{"https://x/a.mp3"}}, nullptr, {kAudioUrlLine}},
      {"audio file even of this format",
       AudioContent{ProviderFileSource{ProviderId::Responses, "f-1"}},
       nullptr,
       {foreign_line("Responses", "audio")}},
      {"audio from a handle", AudioContent{HandleSource{kHandle}}, nullptr, {handle_line("audio")}},
      {"audio from a local path",
       AudioContent{FileSource{"/a.wav"}},
       nullptr,
       {local_line("audio")}},
      {"video whatever its source",
       VideoContent{UrlSource{"https://x/v.mp4"}},
       nullptr,
       {kVideoLine}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<JsonValue> got;
    EXPECT_EQ(logged([&] {
                // `Input` makes a text part come out as `input_text`. The assistant rows above
                // cover the `output_text` form by way of the whole body.
                got = responses_format::content_parts(row.part, responses_format::TextType::Input);
              }),
              row.lines);
    // A part that was left out is turned into null here, so that one comparison serves both kinds
    // of row.
    EXPECT_EQ(got.value_or(nullptr), row.sent);
    // Needed beside the line above, which could not tell a missing result from one that is present
    // but holds null.
    EXPECT_EQ(got.has_value(), !row.sent.is_null());
  }
}

// `image_part` reports a dropped image as JSON null, unlike `content_parts`, which returns no
// value, so callers of the two have to test for different things.
TEST(ResponsesBody, ImagePartIsNullWhenDropped) {
  JsonValue got;
  // The media type given here has no effect, because a handle is dropped before any image data
  // would be described by it.
  EXPECT_EQ(logged([&] { got = responses_format::image_part(HandleSource{kHandle}, "image/png"); }),
            std::vector<std::string>{handle_line("image")});
  EXPECT_TRUE(got.is_null());
  // The caller's media type goes into the data URL as given, with image/gif kept and not replaced
  // by the image/png default.
  EXPECT_EQ(responses_format::image_part(Base64Source{"R0lG"}, "image/gif"),
            (JsonValue{{"type", "input_image"}, {"image_url", "data:image/gif;base64,R0lG"}}));
}

// The posted text: keys sorted, a 32-bit temperature widened (0.7 is not 0.7 as a double).
TEST(ResponsesBody, CompactText) {
  // Sets only a few fields. The expected text therefore also shows that unset ones, and the empty
  // tool list, add no keys to the body.
  ModelRequest request = with_messages({message(ChatRole::User, std::string("hi"))});
  request.temperature = 0.7f;
  request.max_tokens = 5;
  // Sent as "required", so the text also confirms that the rewritten choice and not the original
  // is posted.
  request.tool_choice = JsonValue("any");
  std::string out;
  vornek::codec::append_json(out, responses_format::build_request_body(request, "gpt-x"));
  // Keys are sorted at each level: `content` comes before `role`, `text` before `type`, and
  // `input` opens the body although `model` is named first in the tables above.
  EXPECT_EQ(out,
            "{\"input\":[{\"content\":[{\"text\":\"hi\",\"type\":\"input_text\"}],\"role\":"
            "\"user\"}],\"max_output_tokens\":5,\"model\":\"gpt-x\",\"temperature\":0."
            "699999988079071,\"tool_choice\":\"required\"}");
}

}  // namespace

}  // namespace responses_body_test
