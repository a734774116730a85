/*
 * Checks how a chat message's content is read back without regard to the form it was stored in:
 * plain text, a single image or a list of parts. The first two tests cover the joined text, the
 * conversion to parts and the references to the images held; the last covers the view of a tool's
 * result, which falls back to the message text when no result is attached. Small helpers build the
 * media parts, with a different kind of source for most of them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "llm/content/chat_message.hpp"

namespace content_access_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;

// The url is the one thing that varies, so that tests can tell two images apart by it.
ImageContent image(std::string url) {
  return {UrlSource{std::move(url)}, "image/png"};
}
AudioContent audio() {
  return {Base64Source{"AAAA"}};
}
FileContent file() {
  return {UrlSource{"https://x/f.pdf"}, "application/pdf"};
}
VideoContent video() {
  return {ProviderFileSource{ProviderId::Anthropic, "v1"}};
}

TEST(MessageContent, AsText) {
  struct Row {
    const char* label;
    MessageContent content;
    // An empty string and no value are different answers: empty text is still text, while content
    // without a text part has none.
    std::optional<std::string> expected;
  };
  // Text parts are joined by a line break in their order, and media between them leave no gap:
  // image, "A", audio, "B" gives "A\nB". An empty part still counts, so "" and "X" give "\nX".
  const Row rows[] = {
      {"text", MessageContent(std::string("hi")), "hi"},
      {"empty text is present", MessageContent(std::string()), ""},
      {"image", MessageContent(image("a")), std::nullopt},
      {"text parts joined, others skipped",
       MessageContent(MessageContent::Parts{image("a"), TextPart{"A"}, audio(), TextPart{"B"}}),
       "A\nB"},
      {"empty texts take part", MessageContent(MessageContent::Parts{TextPart{""}, TextPart{"X"}}),
       "\nX"},
      {"no text part", MessageContent(MessageContent::Parts{image("a"), file()}), std::nullopt},
      {"no parts", MessageContent(MessageContent::Parts{}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.content.as_text(), row.expected);
  }
}

TEST(MessageContent, ToPartsAndImageParts) {
  const MessageContent text(std::string("t"));
  const MessageContent one(image("a"));
  const MessageContent parts(
      MessageContent::Parts{TextPart{"t"}, image("A"), file(), audio(), video(), image("B")});

  EXPECT_EQ(text.to_parts(), (std::vector<ContentPart>{TextPart{"t"}}));
  EXPECT_EQ(one.to_parts(), (std::vector<ContentPart>{image("a")}));
  EXPECT_EQ(parts.to_parts(), std::get<MessageContent::Parts>(parts));

  EXPECT_TRUE(text.image_parts().empty());
  const auto single = one.image_parts();
  ASSERT_EQ(single.size(), 1u);
  // Addresses are compared, not values: the result refers to the image inside the message, so it
  // must not be used after that message is gone.
  EXPECT_EQ(&single[0].get(), &std::get<ImageContent>(one));
  const auto listed = parts.image_parts();
  const auto& held = std::get<MessageContent::Parts>(parts);
  ASSERT_EQ(listed.size(), 2u);
  // The two images sit at positions 1 and 5 of the list, with a file, an audio and a video between
  // them, and come back in that order.
  EXPECT_EQ(&listed[0].get(), &std::get<ImageContent>(held[1]));
  EXPECT_EQ(&listed[1].get(), &std::get<ImageContent>(held[5]));
}

TEST(ChatMessage, ToolResultValue) {
  const ToolOutput answer{JsonValue(42)};
  const ToolOutput overridden{JsonValue{{"rows", 3}}, LlmPayload(TextPayload{"three rows"})};
  struct Row {
    const char* label;
    ChatMessage message;
    std::optional<JsonValue> data;  // none: no view
    bool has_override;
  };
  // The role decides first: a user message yields no view even with a result attached. For a tool
  // message an attached result wins over the text, as "ignored" shows; without one the text
  // becomes a JSON string, which is empty for a lone image.
  const Row rows[] = {
      {"user, even with a result",
       {ChatRole::User, std::string("x"), {}, {}, {}, answer},
       std::nullopt,
       false},
      {"assistant", {ChatRole::Assistant, std::string("x")}, std::nullopt, false},
      {"tool text without result", {ChatRole::Tool, std::string("done")}, JsonValue("done"), false},
      {"tool image without result", {ChatRole::Tool, image("a")}, JsonValue(""), false},
      {"tool parts without result",
       {ChatRole::Tool, MessageContent::Parts{TextPart{"a"}, TextPart{"b"}}},
       JsonValue("a\nb"),
       false},
      {"tool with result",
       {ChatRole::Tool, std::string("ignored"), {}, {}, {}, answer},
       JsonValue(42),
       false},
      {"tool with override",
       {ChatRole::Tool, std::string(""), {}, {}, {}, overridden},
       JsonValue{{"rows", 3}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto view = row.message.tool_result_value();
    // Fatal, because the checks after it dereference both optionals and rely on them being present
    // together.
    ASSERT_EQ(view.has_value(), row.data.has_value());
    if (!view) continue;
    EXPECT_EQ(view->data.get(), *row.data);
    if (row.has_override) {
      ASSERT_NE(view->llm_override, nullptr);
      // The view points at the override stored in the message rather than at a copy, so it must
      // not outlive the message.
      EXPECT_EQ(view->llm_override, &*row.message.tool_result->llm_override);
    } else {
      EXPECT_EQ(view->llm_override, nullptr);
    }
  }
}

}  // namespace

}  // namespace content_access_test
