/*
 * Checks four ways of sizing a prompt: the context window looked up from a model name, token
 * counts from a model's encoding, an estimate from byte length, and a chat history trimmed to a
 * budget. The tests are mostly tables whose rows run under SCOPED_TRACE, so a failure names its
 * row. Encoder-based expectations are computed with the encoder itself, which pins the choice of
 * encoding and the overhead arithmetic rather than raw counts. The estimate and the chat window
 * share one sum: 3 for the conversation, 4 per message, plus the text's bytes divided by the ratio
 * and rounded up.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "llm/tokens/chat_window.hpp"
#include "llm/tokens/context_window.hpp"
#include "llm/tokens/tiktoken_counter.hpp"
#include "llm/tokens/token_estimate.hpp"

namespace token_counting_test {

using vornek::llm::ChatMessage;
using vornek::llm::ChatRole;
using vornek::llm::ContentPart;
using vornek::llm::ImageContent;
using vornek::llm::LlmError;
using vornek::llm::MessageContent;
using vornek::llm::TextPart;
using vornek::llm::ToolCall;
using vornek::llm::UrlSource;
using vornek::llm::tokens::BpeEncoding;
using vornek::llm::tokens::ChatWindow;
using vornek::llm::tokens::context_window_for_model;
using vornek::llm::tokens::EncodingName;
using vornek::llm::tokens::estimate_message_tokens;
using vornek::llm::tokens::estimate_text_tokens;
using vornek::llm::tokens::TiktokenCounter;

// Stores the text as the plain string form of MessageContent, which the std::get<std::string> in
// the ChatWindow test relies on.
ChatMessage text_message(ChatRole role, std::string text) {
  return ChatMessage{.role = role, .content = MessageContent(std::move(text))};
}
// Holds no text, so whatever a counter reports for it is pure overhead.
ChatMessage image_message() {
  return ChatMessage{.role = ChatRole::User,
                     .content = MessageContent(ImageContent{.source = UrlSource{"http://i"}})};
}

TEST(ContextWindow, TakesTheFirstFamilyTheNameContains) {
  // Matching is case-sensitive and finds a family anywhere in the name: "my-o3-model" gets 200000,
  // while "Claude-3" misses "claude" and falls back to 128000, as do unknown names and the empty
  // one.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"gpt-4o-mini", 128000},
      {"gpt-4.1-nano", 1048576},
      {"anthropic/claude-x", 200000},
      {"Claude-3", 128000},
      {"my-o3-model", 200000},
      {"o4-mini", 200000},
      {"gemini-2.5-pro", 1048576},
      {"gemini-2.0-flash", 1048576},
      {"gemini-1.5-pro", 128000},
      {"llama-3.3-70b-versatile", 128000},
      {"", 128000},
      // "gpt-4o" comes before "o4", which the name also contains.
      {"gpt-4o4", 128000},
  };
  for (const auto& [model, window] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(context_window_for_model(model), window);
  }
}

TEST(TiktokenCounter, ChoosesTheModelsEncodingAndCosts) {
  struct Case {
    const char* model;
    // Signed because the gpt-3.5 rows have a per-name cost of -1.
    std::int32_t per_message, per_name;
    std::uint32_t window;
    const char* text;      // a text whose token count tells the encoding apart
    std::size_t expected;  // its count under the model's encoding
  };
  const auto o200k = BpeEncoding::get(EncodingName::O200kBase);
  const auto cl100k = BpeEncoding::get(EncodingName::Cl100kBase);
  const auto r50k = BpeEncoding::get(EncodingName::R50kBase);
  const auto p50k_edit = BpeEncoding::get(EncodingName::P50kEdit);
  // Mixes indentation, special-token text and Japanese so that encodings split it into different
  // numbers of tokens. The EXPECT_NE checks after the loop guard this for the pairs they compare:
  // with equal counts, a model mapped to the wrong one of a pair would still pass its row.
  const char* probe = "    indented code<|fim_prefix|> 今日はいい天気ですね、散歩に行きましょう";
  const Case cases[] = {
      {"gpt-3.5", 4, -1, 128000, probe, cl100k->count(probe)},
      {"gpt-3.5-turbo-0125", 4, -1, 128000, probe, cl100k->count(probe)},
      {"gpt-4o", 3, 1, 128000, probe, o200k->count(probe)},
      {"gpt-4o-mini", 3, 1, 128000, probe, o200k->count(probe)},
      {"gpt-4", 3, 1, 128000, probe, cl100k->count(probe)},
      {"gpt-4.1-nano", 3, 1, 1048576, probe, o200k->count(probe)},
      {"o3-mini", 3, 1, 200000, probe, o200k->count(probe)},
      {"davinci", 3, 1, 128000, probe, r50k->count(probe)},
      {"text-davinci-edit-001", 3, 1, 128000, probe, p50k_edit->count(probe)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto counter = TiktokenCounter::for_model(c.model);
    // ASSERT leaves the test here, because the counter must not be read through -> when for_model
    // returned an error.
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(counter->tokens_per_message(), c.per_message);
    EXPECT_EQ(counter->tokens_per_name(), c.per_name);
    EXPECT_EQ(counter->context_window(), c.window);
    EXPECT_EQ(counter->count_tokens(c.text), c.expected);
  }
  // The probe does tell the encodings apart.
  EXPECT_NE(o200k->count(probe), cl100k->count(probe));
  EXPECT_NE(r50k->count(probe), p50k_edit->count(probe));
}

TEST(TiktokenCounter, RefusesAModelWithoutAnEncoding) {
  // Unlike the window lookup, an unknown name is an error here, not a default. Containing a known
  // name is not enough either: "gpt-4o-mini" is accepted above but "gpt-4o_mini" is refused, and
  // "GPT-4o" fails on its case.
  for (const char* model : {"nope", "claude-3", "GPT-4o", "gpt-4o_mini"}) {
    SCOPED_TRACE(model);
    const auto counter = TiktokenCounter::for_model(model);
    ASSERT_FALSE(counter.has_value());
    EXPECT_EQ(counter.error().kind(), LlmError::Kind::Unsupported);
    const std::string m = model;
    EXPECT_EQ(counter.error().message(), "unsupported: Unknown model for token counting: " + m +
                                             ": No tokenizer found for model " + m);
  }
}

TEST(TiktokenCounter, CountsAConversation) {
  const auto gpt4o = TiktokenCounter::for_model("gpt-4o").value();
  const auto gpt35 = TiktokenCounter::for_model("gpt-3.5-turbo").value();
  // Expected totals are spelled out as role tokens + 3 + content for a message, then 3 more for
  // the conversation. The cast matches the signed expected field.
  const auto n = [&](const char* text) {
    return static_cast<std::int32_t>(gpt4o.count_tokens(text));
  };
  // The image between the two texts adds neither tokens nor a second line feed to the joined text.
  ChatMessage two_parts{.role = ChatRole::User,
                        .content = MessageContent(std::vector<ContentPart>{
                            TextPart{"first part"}, ImageContent{.source = UrlSource{"http://i"}},
                            TextPart{"second part"}})};
  ChatMessage tool = text_message(ChatRole::Tool, "42 degrees");
  tool.tool_call_id = "call_with_a_long_identifier_that_would_cost_tokens";
  // The expected total holds the name's own tokens; the 1 that tokens_per_name() reports for
  // gpt-4o is not added.
  ChatMessage named = text_message(ChatRole::User, "hi");
  named.name = "alice_the_user";
  ChatMessage caller = text_message(ChatRole::Assistant, "");
  // A default json object keeps its keys sorted, so "city" is written before "days" whatever order
  // is used here. The expected string has to follow that order and contain no spaces.
  caller.tool_calls = {ToolCall{.id = "c1",
                                .name = "get_weather",
                                .arguments = nlohmann::json{{"city", "Paris"}, {"days", 2}}}};
  ChatMessage special = text_message(ChatRole::System, "<|endoftext|>");
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"no messages", {}, 3},
      {"empty user text", {text_message(ChatRole::User, "")}, n("user") + 3 + 3},
      {"a single image", {image_message()}, n("user") + 3 + 3},
      {"two text parts joined by a line feed",
       {two_parts},
       n("user") + 3 + n("first part\nsecond part") + 3},
      {"a tool message counts its text, not its call id",
       {tool},
       n("tool") + 3 + n("42 degrees") + 3},
      {"a name costs its tokens and nothing more",
       {named},
       n("user") + 3 + n("hi") + n("alice_the_user") + 3},
      {"a tool call costs its name and compact arguments",
       {caller},
       n("assistant") + 3 + n("get_weather") + n(R"({"city":"Paris","days":2})") + 3},
      {"a special token in a text is one token", {special}, n("system") + 3 + 1 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpt4o.count_message_tokens(c.messages), c.expected);
  }
  // gpt-3.5 pays 4 per message.
  const std::vector<ChatMessage> two = {text_message(ChatRole::User, ""),
                                        text_message(ChatRole::Assistant, "")};
  // Two messages at one extra token each make the 2. Empty texts keep the differing encodings out
  // of the comparison, apart from the role names.
  EXPECT_EQ(gpt35.count_message_tokens(two), gpt4o.count_message_tokens(two) + 2);
}

// The quotient is rounded up and then fitted to 64 bits: 8 / 3.5 is about 2.29 and gives 3.
// Division by zero gives infinity, which becomes the maximum, as does the huge 2 / 1e-300. 0 / 0
// is not a number and becomes 0, and a negative quotient becomes 0 too.
TEST(TokenEstimate, DividesTheBytesByTheRatioRoundingUp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string text;
    double ratio;
    std::uint64_t expected;
  } const cases[] = {
      {"empty", "", 3.5, 0},
      {"seven bytes", "1234567", 3.5, 2},
      {"eight bytes", "12345678", 3.5, 3},
      {"one three-byte character", "\xE2\x82\xAC", 3.5, 1},
      {"nine bytes at ratio 4", "123456789", 4, 3},
      {"ratio below one", "ab", 0.5, 4},
      {"zero ratio", "ab", 0, most},
      {"zero ratio, empty text", "", 0, 0},
      {"negative ratio", "ab", -1, 0},
      {"not-a-number ratio", "ab", nan, 0},
      {"infinite ratio", "ab", inf, 0},
      {"tiny ratio", "ab", 1e-300, most},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_text_tokens(c.text, c.ratio), c.expected);
  }
}

// Ten bytes at 3.5 round up to 3, so one such message makes 3 + 4 + 3 = 10 and a second adds only
// 7, since the 3 for the conversation is paid once.
TEST(TokenEstimate, CountsMessagesWithTheirOverhead) {
  const ChatMessage parts{
      .role = ChatRole::User,
      .content = MessageContent(std::vector<ContentPart>{TextPart{"ab"}, TextPart{"cd"}})};
  const ChatMessage ten = text_message(ChatRole::User, "0123456789");
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::uint64_t expected;
  } const cases[] = {
      {"no messages", {}, 3},
      {"one message of 10 bytes", {ten}, 10},
      {"an image alone", {image_message()}, 7},
      {"two texts joined by a line feed", {parts}, 9},
      {"an empty text", {text_message(ChatRole::Assistant, "")}, 7},
      {"two of 10 bytes", {ten, ten}, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_message_tokens(c.messages, 3.5), c.expected);
  }
  // The sum wraps rather than saturating: a zero ratio makes each text count 2^64 - 1.
  const std::vector<ChatMessage> two = {text_message(ChatRole::User, "x"),
                                        text_message(ChatRole::User, "y")};
  // Adding 2^64 - 1 is the same as subtracting 1 modulo 2^64, so the two texts together take 2 off
  // the overhead of 11, leaving 9.
  EXPECT_EQ(estimate_message_tokens(two, 0), 3u + 4u + 4u - 2u);
}

// When a push takes the estimate over the budget, the oldest messages that are not system messages
// are dropped until it fits or none are left. The pushed message can be dropped as well.
TEST(ChatWindow, KeepsTheConversationUnderItsBudget) {
  ChatWindow empty(10);
  EXPECT_EQ(empty.token_count(), 3u);
  EXPECT_EQ(empty.chars_per_token(), 3.5);

  // Each 7-byte message costs 4 + 2.
  ChatWindow window(10);
  window.push(text_message(ChatRole::User, "1234567"));
  EXPECT_EQ(window.token_count(), 9u);
  // This would bring the total to 3 + 6 + 6 = 15, over the budget of 10, so the older user message
  // goes and the count returns to 9.
  window.push(text_message(ChatRole::Assistant, "abcdefg"));
  ASSERT_EQ(window.messages().size(), 1u);
  EXPECT_EQ(window.messages()[0].role, ChatRole::Assistant);
  EXPECT_EQ(window.token_count(), 9u);

  // Bytes, not characters: three characters in 7 bytes still cost 2.
  ChatWindow bytes(100);
  bytes.push(text_message(ChatRole::User, "\xC3\xA9\xC3\xA9\xE2\x82\xAC"));
  EXPECT_EQ(bytes.token_count(), 9u);

  ChatWindow images(100);
  images.push(image_message());
  EXPECT_EQ(images.token_count(), 7u);

  // The system message stays even when it alone is over budget; the pushed message goes.
  ChatWindow system(10);
  // 70 bytes cost 4 + 20, which with the 3 for the conversation makes 27, already past 10 before
  // "hi" is pushed.
  system.push(text_message(ChatRole::System, std::string(70, 's')));
  system.push(text_message(ChatRole::User, "hi"));
  ASSERT_EQ(system.messages().size(), 1u);
  EXPECT_EQ(system.messages()[0].role, ChatRole::System);
  EXPECT_EQ(system.token_count(), 27u);

  // Several old messages go at once, the oldest first, system ones kept in place.
  ChatWindow many(30);
  // A one-byte message costs 4 + 1, so the system message and the three user messages make 3 + 4 *
  // 5 = 23.
  many.push(text_message(ChatRole::System, "s"));
  for (const char* t : {"a", "b", "c"}) many.push(text_message(ChatRole::User, t));
  EXPECT_EQ(many.token_count(), 23u);
  // 35 bytes cost 4 + 10, which takes the total from 23 past the budget of 30.
  many.push(text_message(ChatRole::User, std::string(35, 'x')));
  // 37 tokens: "a" goes (32), then "b" (27).
  ASSERT_EQ(many.messages().size(), 3u);
  EXPECT_EQ(many.messages()[0].role, ChatRole::System);
  // Dropping stops as soon as the total fits, so "c" survives although it is older than the pushed
  // message.
  EXPECT_EQ(std::get<std::string>(many.messages()[1].content), "c");
  EXPECT_EQ(many.token_count(), 27u);
}

}  // namespace token_counting_test
