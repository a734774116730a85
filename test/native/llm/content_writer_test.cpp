/*
 * Exercises the JSON writers for content parts, handles and chat messages in their two forms:
 * text, with members in a fixed order, and a JsonValue tree, whose dump sorts its keys. Shared
 * fixtures pair in-memory objects with the exact text expected; the tests write them, compare, and
 * read the result back through the deserializers. Small tables then cover single parts and tool
 * result messages, and other tests check that a path with invalid UTF-8 is refused in both forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "llm/content/chat_message.hpp"
#include "llm/content/content_part.hpp"

namespace content_writer_test {

namespace {

using vornek::codec::JsonValue;
using namespace vornek::llm;

// NaN compares unequal even to itself, so a part carrying it cannot pass an equality check; the
// read-back test clears that duration first.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every part kind and every source kind, with the members whose omission or escaping matters.
std::vector<ContentPart> fixture_parts() {
  // Positions matter: tests address element 5, the audio lasting 0.1f, and element 6, the video
  // lasting NaN, by number. A new part belongs at the end, with matching text added to
  // kFixtureText.
  return {
      TextPart{"say \"hi\"\n\x01 \xc3\xa9"},
      ImageContent{UrlSource{"https://x/a.png"}, "image/png"},
      ImageContent{Base64Source{"QUJD"}, std::nullopt},
      FileContent{FileSource{"/tmp/a.pdf"}, "", std::nullopt},
      FileContent{ProviderFileSource{ProviderId::Anthropic, "file_1"}, "application/pdf", "a.pdf"},
      AudioContent{HandleSource{ContentHandle{.id = "h1", .kind = ContentKind::Audio}}, "audio/wav",
                   0.1f},
      VideoContent{HandleSource{ContentHandle{"h2", ContentKind::Video, "video/mp4", 0, "clip"}},
                   std::nullopt, kNaN},
      AudioContent{UrlSource{"a.mp3"}, std::nullopt, std::nullopt},
  };
}

// The two bytes of the accented letter sit in an ordinary literal because a raw string would keep
// each escape as four characters. The writer passes such UTF-8 through unchanged but escapes
// control byte 1. Absent optionals leave no key, whereas an empty media_type, a byte_size of 0 and
// a NaN duration (as null) are written.
constexpr const char* kFixtureText =
    R"([{"type":"text","text":"say \"hi\"\n\u0001 )"
    "\xc3\xa9"
    R"("},)"
    R"({"type":"image","source":{"type":"url","url":"https://x/a.png"},"media_type":"image/png"},)"
    R"({"type":"image","source":{"type":"base64","data":"QUJD"}},)"
    R"({"type":"file","source":{"type":"file","path":"/tmp/a.pdf"},"media_type":""},)"
    R"({"type":"file","source":{"type":"provider_file","provider":"anthropic","id":"file_1"},)"
    R"("media_type":"application/pdf","filename":"a.pdf"},)"
    R"({"type":"audio","source":{"type":"handle","handle":{"id":"h1","kind":"audio"}},)"
    R"("media_type":"audio/wav","duration_seconds":0.1},)"
    R"({"type":"video","source":{"type":"handle","handle":{"id":"h2","kind":"video",)"
    R"("mime_type":"video/mp4","byte_size":0,"display_name":"clip"}},"duration_seconds":null},)"
    R"({"type":"audio","source":{"type":"url","url":"a.mp3"}}])";

// The value form: the same members, the duration widened to a double, NaN as null.
JsonValue fixture_value() {
  auto value = JsonValue::parse(kFixtureText);
  // Parsing the text gives the double 0.1, while the value writer holds the float 0.1f widened to
  // 0.10000000149011612. Those two doubles differ, so this one element is replaced before
  // comparing.
  value[5]["duration_seconds"] = static_cast<double>(0.1f);
  return value;
}

// Wraps a bare part array in a payload of kind "parts" so that LlmPayload's reader can take it.
// Failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the empty list then fails the caller's comparison too.
std::vector<ContentPart> read_parts(JsonValue parts) {
  auto payload = LlmPayload::deserialize(JsonValue{{"kind", "parts"}, {"parts", std::move(parts)}});
  EXPECT_TRUE(payload) << payload.error().message();
  if (!payload) return {};
  return std::get<PartsPayload>(*payload).parts;
}

TEST(ContentWriters, PartListTextIsExactAndRepeatable) {
  const auto parts = fixture_parts();
  std::string first = "x";  // appended to, not replaced
  ASSERT_TRUE(ContentPart::serialize_json_list(first, parts));
  EXPECT_EQ(first, std::string("x") + kFixtureText);
  std::string second;
  ASSERT_TRUE(ContentPart::serialize_json_list(second, parts));
  EXPECT_EQ(second, first.substr(1));
}

TEST(ContentWriters, PartListValueWidensDurationsAndNullsNaN) {
  auto value = ContentPart::serialize_value(fixture_parts());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, fixture_value());
  EXPECT_EQ((*value)[5]["duration_seconds"].dump(), "0.10000000149011612");
  // A NaN number would also dump as null, so is_null() is what proves that the stored value is
  // null and not a NaN double.
  EXPECT_TRUE((*value)[6]["duration_seconds"].is_null());
}

// Durations survive both routes: the text 0.1 and the widened 0.10000000149011612 each narrow back
// to the float 0.1f.
TEST(ContentWriters, BothFormsReadBackEqual) {
  auto expected = fixture_parts();
  std::get<VideoContent>(expected[6]).duration_seconds.reset();  // null reads as absent
  std::string text;
  ASSERT_TRUE(ContentPart::serialize_json_list(text, fixture_parts()));
  EXPECT_EQ(read_parts(JsonValue::parse(text)), expected);
  auto value = ContentPart::serialize_value(fixture_parts());
  ASSERT_TRUE(value);
  EXPECT_EQ(read_parts(*value), expected);
}

// No parts must give an empty array in both forms, not an empty string or null.
TEST(ContentWriters, EmptyPartList) {
  std::string text;
  ASSERT_TRUE(ContentPart::serialize_json_list(text, {}));
  EXPECT_EQ(text, "[]");
  auto value = ContentPart::serialize_value({});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, JsonValue::array());
}

TEST(ContentWriters, HandleLeavesOutAbsentMembers) {
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ((ContentHandle{.id = "h", .kind = ContentKind::ThreeDModel}).to_json_value(),
            JsonValue::parse(R"({"id":"h","kind":"three_d_model"})"));
  // Zero is a present size, not a missing one: the writer has to ask whether byte_size holds a
  // value, not whether that value is nonzero.
  EXPECT_EQ((ContentHandle{.id = "h", .kind = ContentKind::Font, .byte_size = 0}).to_json_value(),
            JsonValue::parse(R"({"id":"h","kind":"font","byte_size":0})"));
}

// A path that is not UTF-8 fails every writer that meets it, wherever it stands, and the text
// writers leave nothing behind.
TEST(ContentWriters, PathNotUtf8FailsEveryWriter) {
  // The byte 0xff cannot occur anywhere in UTF-8, so the source writer returns an error in place
  // of a value.
  const ImageSource bad = FileSource{"/tmp/\xff.png"};
  const std::string refusal = "path contains invalid UTF-8 characters";
  auto source = bad.to_json_value();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), refusal);

  // A good text part comes before the bad one, so the failure arises in a list that also has
  // something valid to write. The target must still end as "x": earlier content stays and no
  // half-written array follows it.
  const std::vector<ContentPart> parts{TextPart{"a"}, AudioContent{bad, std::nullopt, 1.0f}};
  std::string text = "x";
  auto listed = ContentPart::serialize_json_list(text, parts);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), refusal);
  EXPECT_EQ(text, "x");
  auto valued = ContentPart::serialize_value(parts);
  ASSERT_FALSE(valued);
  EXPECT_EQ(valued.error().message(), refusal);

  // The bad source sits at three depths: as the whole content, as one of several parts, and inside
  // a tool result's override. The same error must come up unchanged from each.
  ChatMessage in_image{.role = ChatRole::User, .content = ImageContent{bad, std::nullopt}};
  ChatMessage in_parts{.role = ChatRole::User, .content = MessageContent::Parts(parts)};
  ChatMessage in_override{.role = ChatRole::Tool,
                          .content = "",
                          .tool_result = ToolOutput{JsonValue(1), PartsPayload{parts}}};
  for (const auto& message : {in_image, in_parts, in_override}) {
    // The message listed first is valid, so this shows that one bad entry further on fails the
    // whole list.
    const ChatMessage list[] = {ChatMessage{.role = ChatRole::User, .content = "fine"}, message};
    auto written = ChatMessage::serialize_json(list);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), refusal);
    auto value = message.to_json_value();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), refusal);
  }
}

// Content varies between string, lone image and part list, and tool results between no override
// and the text, JSON, raw provider and parts overrides. kMessagesText lists the messages in this
// same order, so both must change together.
std::vector<ChatMessage> fixture_messages() {
  // Here b is inserted first, yet kMessagesText expects a before b, because the object sorts its
  // keys. The 2.0 must also stay 2.0 in the text and not shrink to 2.
  JsonValue b_then_a = JsonValue::object();
  b_then_a["b"] = 1;
  b_then_a["a"] = JsonValue::parse("[2.0,null]");
  return {
      ChatMessage{.role = ChatRole::User, .content = "hi"},
      ChatMessage{.role = ChatRole::System, .content = "a\tb\nc\x01 \xc3\xa9/"},
      ChatMessage{ChatRole::Assistant,
                  "",
                  std::nullopt,
                  "helper",
                  {ToolCall{"c1", "f", b_then_a}, ToolCall{"c2", "g", JsonValue()}},
                  std::nullopt},
      ChatMessage{ChatRole::Tool,
                  "",
                  "c1",
                  "f",
                  {ToolCall{"c3", "h", JsonValue::array()}},
                  ToolOutput{JsonValue(), std::nullopt}},
      ChatMessage{ChatRole::Tool,
                  "",
                  "c2",
                  "g",
                  {},
                  ToolOutput{JsonValue{{"k", 1}},
                             ProviderRawPayload{ProviderId::OpenAiCompat, JsonValue{{"x", true}}}}},
      ChatMessage{ChatRole::Tool,
                  "",
                  std::nullopt,
                  std::nullopt,
                  {},
                  ToolOutput{JsonValue(2), TextPayload{"shown"}}},
      ChatMessage{ChatRole::Tool,
                  "",
                  std::nullopt,
                  std::nullopt,
                  {},
                  ToolOutput{JsonValue("d"), JsonPayload{JsonValue()}}},
      ChatMessage{
          ChatRole::Tool,
          "",
          std::nullopt,
          std::nullopt,
          {},
          ToolOutput{JsonValue(3), PartsPayload{{ImageContent{UrlSource{"o.png"}, std::nullopt}}}}},
      ChatMessage{.role = ChatRole::User, .content = ImageContent{UrlSource{"a.png"}, "image/png"}},
      ChatMessage{.role = ChatRole::User,
                  .content = MessageContent::Parts{TextPart{"t"},
                                                   ImageContent{UrlSource{"b.png"}, std::nullopt}}},
  };
}

// Message members follow a fixed order: role, content, tool_call_id, name, tool_calls,
// tool_result. Absent ones and an empty tool_calls list are left out, but empty content, null
// arguments and null data are written. A lone image becomes an object without a type key, while
// parts in an array each carry one.
constexpr const char* kMessagesText =
    R"([{"role":"user","content":"hi"},)"
    R"({"role":"system","content":"a\tb\nc\u0001 )"
    "\xc3\xa9"
    R"(/"},)"
    R"({"role":"assistant","content":"","name":"helper","tool_calls":[)"
    R"({"id":"c1","name":"f","arguments":{"a":[2.0,null],"b":1}},)"
    R"({"id":"c2","name":"g","arguments":null}]},)"
    R"({"role":"tool","content":"","tool_call_id":"c1","name":"f",)"
    R"("tool_calls":[{"id":"c3","name":"h","arguments":[]}],"tool_result":{"data":null}},)"
    R"({"role":"tool","content":"","tool_call_id":"c2","name":"g","tool_result":{"data":{"k":1},)"
    R"("llm_override":{"kind":"provider_raw","provider":"openai_compat","value":{"x":true}}}},)"
    R"({"role":"tool","content":"","tool_result":{"data":2,)"
    R"("llm_override":{"kind":"text","text":"shown"}}},)"
    R"({"role":"tool","content":"","tool_result":{"data":"d",)"
    R"("llm_override":{"kind":"json","value":null}}},)"
    R"({"role":"tool","content":"","tool_result":{"data":3,"llm_override":{"kind":"parts",)"
    R"("parts":[{"type":"image","source":{"type":"url","url":"o.png"}}]}}},)"
    R"({"role":"user","content":{"source":{"type":"url","url":"a.png"},"media_type":"image/png"}},)"
    R"({"role":"user","content":[{"type":"text","text":"t"},)"
    R"({"type":"image","source":{"type":"url","url":"b.png"}}]}])";

TEST(ContentWriters, MessageListTextIsExact) {
  auto text = ChatMessage::serialize_json(fixture_messages());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kMessagesText);
  auto empty = ChatMessage::serialize_json({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");
}

// The value form holds the same members as the text form, and both read back to the messages.
TEST(ContentWriters, MessageValueMatchesTextAndReadsBack) {
  const auto messages = fixture_messages();
  const auto text_form = JsonValue::parse(kMessagesText);
  JsonValue values = JsonValue::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto value = messages[i].to_json_value();
    ASSERT_TRUE(value);
    // Both sides are trees here, so this compares members and values but not the order they were
    // written in; MessageListTextIsExact covers that order.
    EXPECT_EQ(*value, text_form[i]) << i;
    values.push_back(std::move(*value));
  }
  // Equality with the originals also shows that omitted members come back as absent and that null
  // data stays null.
  auto from_value = ChatMessage::deserialize_value(values);
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, messages);
  auto from_text = ChatMessage::deserialize_value(text_form);
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(*from_text, messages);
}

// One part written on its own, in both forms: the text form is the element of a one-part list.
TEST(ContentWriters, OnePartTable) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    ContentPart part;
    const char* text;
    const char* value;  // the JsonValue form's dump (sorted keys)
  };
  // In text a duration is the short decimal for the float, so 1.1f prints as 1.1; in the value it
  // is a double, and the same number prints as 1.100000023841858. JSON has no infinity, so it
  // becomes null in both, like NaN.
  const Case cases[] = {
      {"image of a url", ImageContent{UrlSource{"a.png"}, std::nullopt},
       R"({"type":"image","source":{"type":"url","url":"a.png"}})",
       R"({"source":{"type":"url","url":"a.png"},"type":"image"})"},
      {"duration 1.1: shortest text, widened value",
       AudioContent{UrlSource{"a.wav"}, "audio/wav", 1.1f},
       R"({"type":"audio","source":{"type":"url","url":"a.wav"},"media_type":"audio/wav",)"
       R"("duration_seconds":1.1})",
       R"({"duration_seconds":1.100000023841858,"media_type":"audio/wav",)"
       R"("source":{"type":"url","url":"a.wav"},"type":"audio"})"},
      {"infinite duration is null", VideoContent{UrlSource{"v"}, std::nullopt, kInf},
       R"({"type":"video","source":{"type":"url","url":"v"},"duration_seconds":null})",
       R"({"duration_seconds":null,"source":{"type":"url","url":"v"},"type":"video"})"},
      {"file media type always written, even empty",
       FileContent{ProviderFileSource{ProviderId::Gemini, "f1"}, "", std::nullopt},
       R"({"type":"file","source":{"type":"provider_file","provider":"gemini","id":"f1"},)"
       R"("media_type":""})",
       R"({"media_type":"","source":{"id":"f1","provider":"gemini","type":"provider_file"},)"
       R"("type":"file"})"},
      {"handle source: absent members left out",
       ImageContent{HandleSource{ContentHandle{.id = "h", .kind = ContentKind::Cad}}, "x/y"},
       R"({"type":"image","source":{"type":"handle","handle":{"id":"h","kind":"cad"}},)"
       R"("media_type":"x/y"})",
       R"({"media_type":"x/y","source":{"handle":{"id":"h","kind":"cad"},"type":"handle"},)"
       R"("type":"image"})"},
      {"text", TextPart{"q\"uote"}, R"({"type":"text","text":"q\"uote"})",
       R"({"text":"q\"uote","type":"text"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    ASSERT_TRUE(ContentPart::serialize_json_list(text, std::span(&c.part, 1)));
    EXPECT_EQ(text, std::string("[") + c.text + "]");
    auto value = c.part.to_json_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), c.value);
  }
  // 0xc3 opens a two-byte UTF-8 sequence, but "(" is 0x28 and a continuation byte must lie between
  // 0x80 and 0xbf, so a broken sequence is refused just like a byte that can never occur.
  auto bad = ContentPart(FileContent{FileSource{"\xc3("}, "a/b"}).to_json_value();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

// An image written on its own has only its source and, when present, media_type; "type":"image"
// appears when it is written as a ContentPart, as the first row of OnePartTable shows. The same
// typeless object is a message's content when that content is a lone image.
TEST(ContentWriters, SingleImageHasNoTypeKey) {
  auto with_type = ImageContent{Base64Source{"QUJD"}, "image/png"}.to_json_value();
  ASSERT_TRUE(with_type);
  EXPECT_EQ(with_type->dump(),
            R"({"media_type":"image/png","source":{"data":"QUJD","type":"base64"}})");
  auto without = ImageContent{UrlSource{"a.png"}, std::nullopt}.to_json_value();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->dump(), R"({"source":{"type":"url","url":"a.png"}})");
  auto bad = ImageContent{FileSource{"/\xfe"}, std::nullopt}.to_json_value();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

// The tool message answering a call: plain string data becomes the text, null the empty text;
// anything else keeps the whole output beside an empty text.
TEST(ContentWriters, ToolResultMessageTable) {
  struct Case {
    const char* label;
    ToolOutput output;
    const char* written;  // the message's JsonValue form, dumped
  };
  // Null data has two outcomes: alone it gives no tool_result, but with an override the output is
  // kept with "data":null beside it. Likewise "42" alone moves into content, while "s" with an
  // override stays in tool_result and content is empty.
  const Case cases[] = {
      {"string data", ToolOutput{JsonValue("42")},
       R"({"content":"42","name":"calc","role":"tool","tool_call_id":"c1"})"},
      {"empty string data", ToolOutput{JsonValue("")},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1"})"},
      {"number data", ToolOutput{JsonValue(42)},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":42}})"},
      {"null data", ToolOutput{JsonValue()},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1"})"},
      {"text override over null data", ToolOutput{JsonValue(), TextPayload{"shown"}},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":null,"llm_override":{"kind":"text","text":"shown"}}})"},
      {"override over string data", ToolOutput{JsonValue("s"), JsonPayload{JsonValue(1)}},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":"s","llm_override":{"kind":"json","value":1}}})"},
      {"boolean data", ToolOutput{JsonValue(false)},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":false}})"},
      {"object data", ToolOutput{JsonValue{{"a", {1, 2}}}},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":{"a":[1,2]}}})"},
      {"empty array data", ToolOutput{JsonValue::array()},
       R"({"content":"","name":"calc","role":"tool","tool_call_id":"c1",)"
       R"("tool_result":{"data":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolOutput kept = c.output;
    const ChatMessage message = ChatMessage::tool_result_message("c1", "calc", c.output);
    EXPECT_EQ(message.role, ChatRole::Tool);
    EXPECT_EQ(message.tool_call_id, "c1");
    EXPECT_EQ(message.name, "calc");
    EXPECT_TRUE(message.tool_calls.empty());
    // Presence is not checked here because the dump below settles it: the expected text either has
    // a tool_result key or lacks one. When present, the output must equal what was passed in,
    // override included.
    if (message.tool_result) {
      EXPECT_EQ(*message.tool_result, kept);
    }
    auto written = message.to_json_value();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->dump(), c.written);
  }
}

}  // namespace

}  // namespace content_writer_test
