// The Gemini request body: the golden texts of whole bodies (as the transport sends them, so
// key order and number text count), the tool-result forms, the media parts with their MIME
// defaults and drop warnings, and the tool-choice table.
#include "llm/providers/gemini.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/text_writer.hpp"
#include "logged_lines.hpp"

namespace gemini_body_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::logged;

// Two leading spaces, the level and the log target open the line, then the message. The tests
// compare whole captured lines, so a change of spacing, target or wording in the provider shows up
// here.
constexpr std::string_view kGemini = "  WARN vornek_llm::providers::gemini: gemini: ";
// Handles and files of another provider are reported under this second target. Its messages have
// no "gemini: " in front; the provider is named by the field target_provider=Gemini instead.
constexpr std::string_view kContent = "  WARN vornek::content: ";

// The warning for a part whose source is a local path. The path itself is not in the text, so
// "/tmp/i.png" and "/i.png" expect the same line. The three escaped bytes are the UTF-8 form of a
// dash; the space after the last one also ends the hex escape, which would otherwise swallow
// following hex digits.
std::string local_line(std::string_view kind) {
  return std::string(kGemini) +
         "local file source is not supported \xe2\x80\x94 use a URL or base64 source instead; " +
         std::string(kind) + " content dropped.";
}
// The warning for a part backed by kHandle. The id and the handle kind are written out here, so
// they must change together with kHandle. The kind argument goes in twice, once in the sentence
// and once as a quoted field.
std::string handle_line(std::string_view kind) {
  return std::string(kContent) + "ContentHandle requires a wired ContentStore to resolve; " +
         std::string(kind) + " content dropped. target_provider=Gemini handle_id=\"h-1\" " +
         "handle_kind=\"three_d_model\" kind=\"" + std::string(kind) + "\"";
}
// The warning for a file held by another provider. OpenAi and "file-9" are fixed in the text, so a
// row that expects this line must build its source from exactly these two values.
std::string foreign_line(std::string_view kind) {
  return std::string(kContent) +
         "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
         std::string(kind) +
         " content dropped. target_provider=Gemini source_provider=OpenAi "
         "file_id=\"file-9\" kind=\"" +
         std::string(kind) + "\"";
}

// The handle's own kind differs from the image, video and file parts that carry it. The warning
// therefore shows both: handle_kind comes from here and kind from the part, and a mix-up of the
// two fails the comparison.
const ContentHandle kHandle{"h-1", ContentKind::ThreeDModel, "model/stl", 10};

// Writes the value with the project's own JSON writer instead of the JSON library's dump, since
// the golden texts also fix how numbers such as 0.699999988079071 and 1.0 are spelled.
std::string text_of(const JsonValue& value) {
  std::string out;
  vornek::codec::append_json(out, value);
  return out;
}

// The content parameter converts from a plain string, a single media content or a list of parts,
// so a row can pass whichever form it wants to test. Fields other than role and content keep their
// defaults.
ChatMessage say(ChatRole role, MessageContent content) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

// The optional arguments select the path through the provider. Without a call id the message is
// treated as ordinary user text, without a name the function is called "unknown", and without a
// result the response is made from the message content.
ChatMessage tool_answer(std::optional<std::string> call_id, std::optional<std::string> name,
                        MessageContent content, std::optional<ToolOutput> result = {}) {
  ChatMessage message = say(ChatRole::Tool, std::move(content));
  message.tool_call_id = std::move(call_id);
  message.name = std::move(name);
  message.tool_result = std::move(result);
  return message;
}

// Fills in nothing but the messages, so a key in the body other than "contents" comes from a
// system message or from a setting the test adds afterwards.
ModelRequest of(std::vector<ChatMessage> messages) {
  ModelRequest request;
  request.messages = std::move(messages);
  return request;
}

// Keys stand in alphabetical order, "parts" before "role", because that is how the body is written
// out. Expected texts must keep this order at each level.
const std::string kHi = R"({"parts":[{"text":"hi"}],"role":"user"})";

// Each row pairs a request with the exact body text and the exact warnings. An empty list of lines
// is an expectation too: the build must then log nothing at warn level.
TEST(GeminiBody, WholeBodies) {
  struct Row {
    const char* label;
    ModelRequest request;
    std::string body;
    std::vector<std::string> lines;
  };
  // With tool calls present the empty first text is removed, while "x" and the image stay in front
  // of the calls. The row on roles shows the opposite case: an assistant without calls keeps
  // {"text":""}. The image has no media type, so it goes out as image/png although its URL ends in
  // .jpg.
  ChatMessage calls_after_text =
      say(ChatRole::Assistant, MessageContent::Parts{TextPart{""}, TextPart{"x"},
                                                     ImageContent{UrlSource{"https://a/i.jpg"}}});
  // The first call's arguments are given as b, a and come out as {"a":1,"b":2}. The second call's
  // arguments are a JSON string that happens to look like an object; it must stay a string with
  // its quotes escaped, not be parsed. The ids c1 and c2 do not occur in the expected body.
  calls_after_text.tool_calls = {{"c1", "f", JsonValue{{"b", 2}, {"a", 1}}},
                                 {"c2", "g", JsonValue(R"({"raw":1})")}};
  // The content is an empty string rather than parts, and it leaves no text part behind: the
  // message consists of the call alone. Null arguments are sent as "args":null, not left out or
  // turned into an empty object.
  ChatMessage call_alone = say(ChatRole::Assistant, std::string());
  call_alone.tool_calls = {{"c3", "h", JsonValue(nullptr)}};

  ModelRequest settings = of({say(ChatRole::User, std::string("hi"))});
  // A float widened to double keeps the float's rounding, so 0.7f is written as 0.699999988079071
  // and not as 0.7.
  settings.temperature = 0.7f;
  // A limit of zero is a value that was set, so it must reach the body as "maxOutputTokens":0. A
  // check for truth instead of presence would lose it.
  settings.max_tokens = 0;
  // The number is written as 1.0, not 1: a whole value still keeps its fraction part.
  settings.top_p = 1.0f;
  // The model and the three media settings below leave no trace in the expected body; the model is
  // put in the URL by the provider's calls.
  settings.model = "not-in-the-body";
  settings.modalities = std::vector<std::string>{"text"};
  settings.image_config = JsonValue{{"size", "big"}};
  settings.audio_config = JsonValue{{"voice", "v"}};
  // JSON has no way to write NaN or infinity, so both become null. The keys stay, which means
  // generationConfig is decided by the settings being present and not by their values.
  ModelRequest not_finite = of({});
  not_finite.temperature = std::nanf("");
  not_finite.top_p = std::numeric_limits<float>::infinity();

  // Both tools end up in one functionDeclarations list. The second shows that an empty description
  // and null parameters are written out as they are, not omitted.
  ModelRequest tools = of({});
  tools.tools = {{"get_weather", "Weather of a city", JsonValue{{"type", "object"}}},
                 {"noop", "", JsonValue(nullptr)}};

  // The rows using this fix the choice of schema: a json_schema format that has an inner schema
  // sends just that, here {"type":"object"}. A missing inner schema, another type or a value that
  // is no object sends the whole format as responseSchema. In each case responseMimeType is
  // application/json.
  auto formatted = [](JsonValue format) {
    ModelRequest request = of({});
    request.response_format = std::move(format);
    return request;
  };

  // In the system row the texts are "A" and "B1\nB2", giving "A\n\nB1\nB2": messages with only an
  // image add no blank line, and local images there are ignored without a warning. An empty text
  // does take part in the join, so "" and "B" give "\n\nB". A user message differs: a dropped
  // image is logged, and the message stays even with empty parts.
  const Row rows[] = {
      {"no messages", of({}), R"({"contents":[]})", {}},
      {"system texts joined by a blank line, part texts by a line feed, images ignored",
       of({say(ChatRole::System, std::string("A")),
           say(ChatRole::System, ImageContent{UrlSource{"https://a/s.png"}}),
           say(ChatRole::System, MessageContent::Parts{ImageContent{FileSource{"/x.png"}}}),
           say(ChatRole::System,
               MessageContent::Parts{TextPart{"B1"}, ImageContent{FileSource{"/x.png"}},
                                     TextPart{"B2"}}),
           say(ChatRole::User, std::string("hi"))}),
       R"({"contents":[)" + kHi + R"(],"systemInstruction":{"parts":[{"text":"A\n\nB1\nB2"}]}})",
       {}},
      {"a system message with empty text still counts",
       of({say(ChatRole::System, std::string()), say(ChatRole::System, std::string("B"))}),
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"\n\nB"}]}})",
       {}},
      {"a local image in a user message is dropped with its warning",
       of({say(ChatRole::User,
               MessageContent::Parts{TextPart{"H"}, ImageContent{FileSource{"/tmp/i.png"}}})}),
       R"({"contents":[{"parts":[{"text":"H"}],"role":"user"}]})",
       {local_line("image")}},
      {"roles: same roles not merged, an assistant without calls keeps its empty text",
       of({say(ChatRole::User, std::string("a")), say(ChatRole::User, std::string("b")),
           say(ChatRole::Assistant, std::string())}),
       R"({"contents":[{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"b"}],)"
       R"("role":"user"},{"parts":[{"text":""}],"role":"model"}]})",
       {}},
      {"a single image as a user message; one that is dropped leaves the parts empty",
       of({say(ChatRole::User, ImageContent{Base64Source{"iVBO"}}),
           say(ChatRole::User, ImageContent{HandleSource{kHandle}})}),
       R"({"contents":[{"parts":[{"inlineData":{"data":"iVBO","mimeType":"image/png"}}],)"
       R"("role":"user"},{"parts":[],"role":"user"}]})",
       {handle_line("image")}},
      {"assistant calls: empty texts removed, calls appended without ids, text arguments stay "
       "text",
       of({calls_after_text, call_alone}),
       R"({"contents":[{"parts":[{"text":"x"},{"fileData":{"fileUri":"https://a/i.jpg",)"
       R"("mimeType":"image/png"}},{"functionCall":{"args":{"a":1,"b":2},"name":"f"}},)"
       R"({"functionCall":{"args":"{\"raw\":1}","name":"g"}}],"role":"model"},)"
       R"({"parts":[{"functionCall":{"args":null,"name":"h"}}],"role":"model"}]})",
       {}},
      {"a tool message without a call id is an ordinary user message",
       of({tool_answer(std::nullopt, "t", std::string("plain"))}),
       R"({"contents":[{"parts":[{"text":"plain"}],"role":"user"}]})",
       {}},
      {"settings: widened floats, a zero token limit kept, no model or media settings",
       settings,
       R"({"contents":[)" + kHi +
           R"(],"generationConfig":{"maxOutputTokens":0,"temperature":0.699999988079071,)"
           R"("topP":1.0}})",
       {}},
      {"settings that are not finite are null, and the config is still sent",
       not_finite,
       R"({"contents":[],"generationConfig":{"temperature":null,"topP":null}})",
       {}},
      {"tools: one declarations entry, parameters as they are",
       tools,
       R"({"contents":[],"tools":[{"functionDeclarations":[{"description":"Weather of a city",)"
       R"("name":"get_weather","parameters":{"type":"object"}},{"description":"","name":"noop",)"
       R"("parameters":null}]}]})",
       {}},
      {"a json_schema format gives its schema",
       formatted({{"type", "json_schema"},
                  {"json_schema", {{"name", "N"}, {"schema", {{"type", "object"}}}}}}),
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
       R"("responseSchema":{"type":"object"}}})",
       {}},
      {"a json_schema format without a schema goes whole",
       formatted({{"type", "json_schema"}, {"json_schema", {{"name", "N"}}}}),
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
       R"("responseSchema":{"json_schema":{"name":"N"},"type":"json_schema"}}})",
       {}},
      {"a format of another type goes whole",
       formatted({{"type", "json_object"}, {"schema", 1}}),
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
       R"("responseSchema":{"schema":1,"type":"json_object"}}})",
       {}},
      {"a format that is no object goes whole",
       formatted(JsonValue("json")),
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
       R"("responseSchema":"json"}})",
       {}},
  };
  for (const auto& row : rows) {
    // All rows share the same expectations below, so the label is what tells a failure of one row
    // from another.
    SCOPED_TRACE(row.label);
    JsonValue body;
    // The build runs inside the log capture and hands its result out by reference, so a single
    // call yields both the warnings and the body.
    EXPECT_EQ(logged("warn", [&] { body = GeminiProvider::build_request_body(row.request); }),
              row.lines);
    // Text is compared rather than JSON values, because value equality would treat 1 and 1.0 as
    // the same and would not notice the key order.
    EXPECT_EQ(text_of(body), row.body);
  }
}

// The response is taken from the override if one is given, else from the data, and without a tool
// result from the message content. An object goes as it is and another value is wrapped, so 42
// becomes {"result":42}. A raw value for Gemini is the exception: it is never wrapped, and one for
// another provider is passed over in favour of the data.
TEST(GeminiBody, ToolResults) {
  struct Row {
    const char* label;
    ChatMessage message;
    std::string contents;  // the body's "contents"
    std::vector<std::string> lines;
  };
  // Most override rows use this as the data, so a response of {"k":"v"} there would reveal that
  // the override was ignored. The row with an object as override turns it round and uses 42 as the
  // data.
  const JsonValue object = {{"k", "v"}};
  // Leaving out the second argument means no override, which is different from an override that
  // holds an empty value.
  auto result = [](JsonValue data, std::optional<LlmPayload> shown = {}) {
    return ToolOutput{std::move(data), std::move(shown)};
  };
  // The name "t" is fixed in the text, so rows using this must pass "t" as the function name; the
  // row for "unknown" spells out its message itself. The call id is not part of what is sent.
  auto answered = [](const std::string& response) {
    return R"({"parts":[{"functionResponse":{"name":"t","response":)" + response +
           R"(}}],"role":"user"})";
  };
  // Media cannot ride inside the function response, so it follows in a separate user message. The
  // mimeType is the default for images, as the rows give none.
  const std::string url_image =
      R"({"parts":[{"fileData":{"fileUri":"https://a/i.png","mimeType":"image/png"}}],)"
      R"("role":"user"})";
  // Stands in the rows that carry a tool result. The expected texts show that this empty content
  // adds nothing once a result is present.
  const MessageContent none = std::string();
  // For the parts override, the texts "A" and "B" join to {"result":"A\nB"} and the image moves to
  // the next message. Parts without text give {} and not {"result":""}. If no media survives, the
  // second message is left out entirely, unlike an ordinary user message, which stays with empty
  // parts.
  const Row rows[] = {
      {"data 42 without an override is wrapped",
       tool_answer("c", "t", none, result(42)),
       "[" + answered(R"({"result":42})") + "]",
       {}},
      {"object data goes as it is",
       tool_answer("c", "t", none, result(object)),
       "[" + answered(R"({"k":"v"})") + "]",
       {}},
      {"null data is wrapped",
       tool_answer("c", "t", none, result(nullptr)),
       "[" + answered(R"({"result":null})") + "]",
       {}},
      {"a text override",
       tool_answer("c", "t", none, result(object, TextPayload{"seen"})),
       "[" + answered(R"({"result":"seen"})") + "]",
       {}},
      {"a JSON override that is an object",
       tool_answer("c", "t", none, result(42, JsonPayload{object})),
       "[" + answered(R"({"k":"v"})") + "]",
       {}},
      {"a JSON override that is an array",
       tool_answer("c", "t", none, result(object, JsonPayload{JsonValue::array({1})})),
       "[" + answered(R"({"result":[1]})") + "]",
       {}},
      {"a parts override: texts joined, media in a user message after it",
       tool_answer(
           "c", "t", none,
           result(object, PartsPayload{{TextPart{"A"}, ImageContent{UrlSource{"https://a/i.png"}},
                                        TextPart{"B"}}})),
       "[" + answered(R"({"result":"A\nB"})") + "," + url_image + "]",
       {}},
      {"a parts override whose only media is dropped adds no user message",
       tool_answer("c", "t", none,
                   result(object, PartsPayload{{ImageContent{FileSource{"/tmp/i.png"}}}})),
       "[" + answered("{}") + "]",
       {local_line("image")}},
      {"a raw Gemini value goes as it stands, even a string",
       tool_answer("c", "t", none,
                   result(object, ProviderRawPayload{ProviderId::Gemini, JsonValue("raw")})),
       "[" + answered(R"("raw")") + "]",
       {}},
      {"a raw value of another provider gives way to the data",
       tool_answer("c", "t", none,
                   result(7, ProviderRawPayload{ProviderId::Anthropic, JsonValue("raw")})),
       "[" + answered(R"({"result":7})") + "]",
       {}},
      {"no result: the text",
       tool_answer("c", "t", std::string("done")),
       "[" + answered(R"({"result":"done"})") + "]",
       {}},
      {"no result: an image is sent after an empty response",
       tool_answer("c", "t", ImageContent{UrlSource{"https://a/i.png"}}),
       "[" + answered("{}") + "," + url_image + "]",
       {}},
      {"no result: parts without text",
       tool_answer(
           "c", "t",
           MessageContent::Parts{AudioContent{ProviderFileSource{ProviderId::OpenAi, "file-9"}},
                                 AudioContent{Base64Source{"SUQz"}}}),
       "[" + answered("{}") +
           R"(,{"parts":[{"inlineData":{"data":"SUQz","mimeType":"audio/mp3"}}],"role":"user"}])",
       {foreign_line("audio")}},
      {"no name: the function is \"unknown\"",
       tool_answer("c", std::nullopt, std::string("x")),
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":"x"}}}],)"
       R"("role":"user"}])",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    JsonValue body;
    EXPECT_EQ(logged("warn", [&] { body = GeminiProvider::build_request_body(of({row.message})); }),
              row.lines);
    // Indexing a JSON object that lacks the key adds a null under it, so a missing "contents"
    // would show as a comparison with the text null, not as an exception.
    EXPECT_EQ(text_of(body["contents"]), row.contents);
  }
}

// Calls the conversion of a single part directly, without a request around it, so a dropped part
// is visible as null itself and not just as a gap in a list.
TEST(GeminiBody, MediaParts) {
  struct Row {
    const char* label;
    ContentPart part;
    JsonValue wire;  // null: dropped
    std::vector<std::string> lines;
  };
  // The form for media that is referred to and not carried: URLs and files already held by Gemini
  // both use it. Results are compared as values here, so the key order given does not matter.
  auto file_data = [](std::string mime, std::string uri) {
    return JsonValue{{"fileData", {{"mimeType", mime}, {"fileUri", uri}}}};
  };
  // The form for base64 sources, with the data passed on unchanged.
  auto inline_data = [](std::string mime, std::string data) {
    return JsonValue{{"inlineData", {{"mimeType", mime}, {"data", data}}}};
  };
  // Without a media type the defaults are image/png, audio/mp3 and video/mp4, whatever the URL
  // looks like. A file has no default: an empty type is sent as "". The file name "d.pdf" is not
  // sent at all. Handles, local paths and files of another provider give null plus one warning
  // that names the part's kind.
  const Row rows[] = {
      {"text", TextPart{"t"}, {{"text", "t"}}, {}},
      {"image, inline, no media type",
       ImageContent{Base64Source{"iVBO"}},
       inline_data("image/png", "iVBO"),
       {}},
      {"image by URL with its media type",
       ImageContent{UrlSource{"https://a/i.jpg"}, "image/jpeg"},
       file_data("image/jpeg", "https://a/i.jpg"),
       {}},
      {"image as a Gemini file",
       ImageContent{ProviderFileSource{ProviderId::Gemini, "files/1"}},
       file_data("image/png", "files/1"),
       {}},
      {"audio inline, no media type",
       AudioContent{Base64Source{"SUQz"}},
       inline_data("audio/mp3", "SUQz"),
       {}},
      {"audio by URL with its media type",
       AudioContent{UrlSource{"https://a/a.wav"}, "audio/wav"},
       file_data("audio/wav", "https://a/a.wav"),
       {}},
      {"video by URL, no media type",
       VideoContent{UrlSource{"https://a/v"}},
       file_data("video/mp4", "https://a/v"),
       {}},
      {"video as a Gemini file with its media type",
       VideoContent{ProviderFileSource{ProviderId::Gemini, "files/v"}, "video/webm"},
       file_data("video/webm", "files/v"),
       {}},
      {"file inline",
       FileContent{Base64Source{"JVBE"}, "application/pdf", "d.pdf"},
       inline_data("application/pdf", "JVBE"),
       {}},
      {"file with an empty media type",
       FileContent{UrlSource{"https://a/d"}, ""},
       file_data("", "https://a/d"),
       {}},
      {"image of another provider",
       ImageContent{ProviderFileSource{ProviderId::OpenAi, "file-9"}},
       nullptr,
       {foreign_line("image")}},
      {"video from a handle", VideoContent{HandleSource{kHandle}}, nullptr, {handle_line("video")}},
      {"file from a handle",
       FileContent{HandleSource{kHandle}, "model/stl"},
       nullptr,
       {handle_line("file")}},
      {"local image", ImageContent{FileSource{"/i.png"}}, nullptr, {local_line("image")}},
      {"local audio", AudioContent{FileSource{"/a.mp3"}}, nullptr, {local_line("audio")}},
      {"local video", VideoContent{FileSource{"/v.mp4"}}, nullptr, {local_line("video")}},
      {"local file",
       FileContent{FileSource{"/secret.pdf"}, "application/pdf"},
       nullptr,
       {local_line("file")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    JsonValue got;
    EXPECT_EQ(logged("warn", [&] { got = gemini::media_part(row.part); }), row.lines);
    EXPECT_EQ(got, row.wire);
    // The part is dropped also when the filter hides the warning.
    JsonValue quiet;
    EXPECT_TRUE(logged("error", [&] { quiet = gemini::media_part(row.part); }).empty());
    EXPECT_EQ(quiet, row.wire);
  }
}

// The requests have no messages, so the body holds "contents" and, if the choice is understood,
// "tool_config". A choice that is not understood is left out silently rather than turned into an
// error.
TEST(GeminiBody, ToolChoice) {
  struct Row {
    const char* label;
    // An unset choice and a choice set to JSON null are separate cases, each with its own row;
    // both must give no config.
    std::optional<JsonValue> choice;
    JsonValue config;  // null: no tool_config
  };
  auto mode = [](const char* name) {
    return JsonValue{{"function_calling_config", {{"mode", name}}}};
  };
  // The extra key "x" shows that such an object is passed through whole and not rebuilt from the
  // parts the provider knows.
  const JsonValue own = {{"function_calling_config", {{"mode", "NONE"}}}, {"x", 1}};
  // The words are case-sensitive, and "any" and "required" share the mode ANY. {"name":"f"}
  // becomes ANY restricted to ["f"]. The name is read at the top level only and must be a string,
  // so the nested form with "function" and the name 5 both give nothing.
  const Row rows[] = {
      {"absent", std::nullopt, nullptr},
      {"auto", JsonValue("auto"), mode("AUTO")},
      {"none", JsonValue("none"), mode("NONE")},
      {"any", JsonValue("any"), mode("ANY")},
      {"required", JsonValue("required"), mode("ANY")},
      {"capitals are another word", JsonValue("AUTO"), nullptr},
      {"another word", JsonValue("sometimes"), nullptr},
      {"an object with its own config goes whole", own, own},
      {"a name",
       JsonValue{{"name", "f"}},
       {{"function_calling_config",
         {{"mode", "ANY"}, {"allowed_function_names", JsonValue::array({"f"})}}}}},
      {"the OpenAI form names nothing here",
       JsonValue{{"type", "function"}, {"function", {{"name", "f"}}}}, nullptr},
      {"a name that is no text", JsonValue{{"name", 5}}, nullptr},
      {"a number", JsonValue(3), nullptr},
      {"a boolean", JsonValue(true), nullptr},
      {"an array", JsonValue::array({"auto"}), nullptr},
      {"null", JsonValue(nullptr), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ModelRequest request;
    // The field is touched only when the row has a choice, so the "absent" row really tests the
    // default state of the request.
    if (row.choice) request.tool_choice = *row.choice;
    const JsonValue body = GeminiProvider::build_request_body(request);
    // A missing key reads as null here, which is how a null in the row comes to mean that no
    // config is sent.
    EXPECT_EQ(body.value("tool_config", JsonValue()), row.config);
    // The check above cannot tell a missing tool_config from one sent as null. Counting the keys
    // can: 1 is "contents" alone, 2 is "contents" with the config.
    EXPECT_EQ(body.size(), row.config.is_null() ? 1u : 2u);
  }
}

}  // namespace

}  // namespace gemini_body_test
