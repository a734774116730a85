// The fal provider's LLM side without a server: routes, the chat and prompt bodies, the reading
// of replies, the prompt-stream decoder, construction, and the requests of completions and
// streams as a recording transport sees them.
#include "llm/providers/fal_llm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../event_capture.hpp"
#include "fake_transport.hpp"
#include "llm/http/url_scope.hpp"
#include "llm/llm_error.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/fal.hpp"
#include "llm/providers/fal_queue.hpp"
#include "llm/providers/fal_stream.hpp"
#include "scripted_transport.hpp"

namespace fal_llm_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::EventCapture;
using vornek::llm::testing::piece_stream;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Kind = FalLlmEndpoint::Kind;

// Sets the content to its plain string form, not to a one-element list of parts, so tests built on
// it exercise the string branch of the builders and of the route choice. Everything else in the
// message keeps its default.
ChatMessage text_message(ChatRole role, std::string text) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

// Counterpart of text_message for content given as a list. The order of the parts matters to the
// callers: PromptBodyFlattensTheConversation expects texts and images to come out in the order
// given here.
ChatMessage parts_message(ChatRole role, std::vector<ContentPart> parts) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(parts);
  return message;
}

// Wraps the address in a UrlSource, the kind of source whose string the builders copy unchanged
// into the body. Inline data and provider files are written out in the tests that need them,
// because they are treated differently.
ContentPart image_url(std::string url) {
  return ImageContent{.source = UrlSource{std::move(url)}};
}
ContentPart audio_url(std::string url) {
  return AudioContent{.source = UrlSource{std::move(url)}};
}
ContentPart video_url(std::string url) {
  return VideoContent{.source = UrlSource{std::move(url)}};
}

// Builds a provider on the given client, so nothing here opens a connection. The key is filled in
// only when the options hold none, which lets the key tests pass their own. Callers must pass
// options that create accepts, because the result is dereferenced after the check.
std::shared_ptr<FalProvider> fal_provider(std::shared_ptr<HttpClient> http,
                                          FalOptions options = {}) {
  if (!options.api_key) options.api_key = "k";
  auto made = FalProvider::create(std::move(options), std::move(http));
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

// Gives a request without a body a fallback string, so a caller that parses the result gets a JSON
// error rather than reading an absent optional.
std::string body_of(const HttpRequest& request) {
  return request.body.value_or("");
}

// Returns the first header whose name matches exactly, letter case included. A missing header
// gives a marker text, so a failed comparison shows that the header was absent and not merely
// different.
std::string header_of(const HttpRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return "<none>";
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST(FalRoutes, PathsOfEveryRoute) {
  // The two flags after the kind are easy to swap. Judging by the rows, the first moves a media
  // route from the openrouter/router family to fal-ai/any-llm, and the second appends /enterprise.
  // For example, {Vision, true, true} gives fal-ai/any-llm/vision/enterprise.
  struct Row {
    FalLlmEndpoint endpoint;
    std::string_view path;
  };
  const Row rows[] = {
      {{Kind::OpenAiChat}, "openrouter/router/openai/v1/chat/completions"},
      {{Kind::OpenAiResponses}, "openrouter/router/openai/v1/responses"},
      {{Kind::OpenAiEmbeddings}, "openrouter/router/openai/v1/embeddings"},
      {{Kind::OpenRouter}, "openrouter/router"},
      {{Kind::OpenRouter, false, true}, "openrouter/router/enterprise"},
      {{Kind::AnyLlm}, "fal-ai/any-llm"},
      {{Kind::AnyLlm, false, true}, "fal-ai/any-llm/enterprise"},
      {{Kind::Vision, false, false}, "openrouter/router/vision"},
      {{Kind::Vision, false, true}, "openrouter/router/vision/enterprise"},
      {{Kind::Vision, true, false}, "fal-ai/any-llm/vision"},
      {{Kind::Vision, true, true}, "fal-ai/any-llm/vision/enterprise"},
      {{Kind::Audio, false, false}, "openrouter/router/audio"},
      {{Kind::Audio, true, true}, "fal-ai/any-llm/audio/enterprise"},
      {{Kind::Video, false, true}, "openrouter/router/video/enterprise"},
      {{Kind::Video, true, false}, "fal-ai/any-llm/video"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.endpoint.path(), row.path) << row.path;
}

// With automatic routing on, the media found in the messages pick the sub-route, while the
// configured kind keeps its family and its enterprise flag. Video and audio each win over an
// image, and media in an assistant message count as well. The chat route stays as it is whatever
// the media, since its body can carry image parts itself.
TEST(FalRoutes, AutomaticRoutingByMedia) {
  ChatMessage with_image = parts_message(ChatRole::User, {TextPart{"look"}, image_url("i")});
  ChatMessage with_video = parts_message(ChatRole::Assistant, {video_url("v")});
  ChatMessage with_audio = parts_message(ChatRole::User, {audio_url("a")});
  // Here the content is the image itself and not a list holding one, so a search that only walks
  // lists of parts would miss it.
  ChatMessage only_image;
  only_image.content = ImageContent{.source = Base64Source{"AAAA"}};
  struct Row {
    FalLlmEndpoint configured;
    bool auto_route;
    std::vector<ChatMessage> messages;
    std::string_view path;
  };
  const Row rows[] = {
      {{Kind::OpenRouter}, true, {with_image, with_video}, "openrouter/router/video"},
      {{Kind::AnyLlm, false, true}, true, {with_audio}, "fal-ai/any-llm/audio/enterprise"},
      {{Kind::AnyLlm}, true, {with_image, with_audio}, "fal-ai/any-llm/audio"},
      {{Kind::OpenAiChat}, true, {with_image}, "openrouter/router/openai/v1/chat/completions"},
      {{Kind::AnyLlm}, false, {with_image}, "fal-ai/any-llm"},
      // A whole-image content counts, also as inline data.
      {{Kind::OpenRouter}, true, {only_image}, "openrouter/router/vision"},
      {{Kind::AnyLlm}, true, {text_message(ChatRole::User, "hi")}, "fal-ai/any-llm"},
  };
  for (const Row& row : rows) {
    // The routing is built afresh for each row from its endpoint and switch. The model name is the
    // same throughout, so a difference in path can come only from the route, the switch or the
    // messages.
    const FalLlmRouting routing{row.configured, row.auto_route, "m"};
    EXPECT_EQ(fal::resolve_llm_endpoint(routing, row.messages).path(), row.path) << row.path;
  }
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST(FalBodies, ChatBodyGolden) {
  // One request that touches each conversion of the chat body. The request names no model, so the
  // routing's "p" is used; PromptBodyFlattensTheConversation covers the case where the request's
  // own model wins.
  ModelRequest request;
  request.messages.push_back(text_message(ChatRole::System, "be brief"));
  ChatMessage asking = text_message(ChatRole::Assistant, "");
  // Arguments are held as a JSON value but sent as a string containing JSON: {"x": 1} becomes the
  // text {"x":1} inside the function object.
  asking.tool_calls.push_back(
      ToolCall{.id = "c1", .name = "look", .arguments = JsonValue{{"x", 1}}});
  request.messages.push_back(asking);
  // A tool result that mixes text and an image is split in two. The text stays in the tool message
  // under its tool_call_id, and the image follows in an added user message, so four messages come
  // out of three.
  ChatMessage result =
      parts_message(ChatRole::Tool, {TextPart{"seen"}, image_url("https://i/p.png")});
  result.tool_call_id = "c1";
  request.messages.push_back(result);
  request.tools.push_back(ToolDefinition{
      .name = "look", .description = "d", .parameters = JsonValue{{"type", "object"}}});
  // The float is widened to double before it is written: 0.7f is 0.699999988079071 and not 0.7.
  // The expected document must therefore carry the long form, or the exact comparison fails.
  request.temperature = 0.7f;
  // JSON has no NaN, so the builder has to turn it into null. The member is kept with a null value
  // and not left out.
  request.top_p = std::numeric_limits<float>::quiet_NaN();
  request.max_tokens = 10;
  request.response_format = JsonValue{{"type", "json_object"}};
  const JsonValue body = fal::build_chat_body(FalLlmRouting{{}, true, "p"}, request);
  const JsonValue expected = JsonValue::parse(R"({
    "model": "p",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "assistant", "content": "",
       "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "look", "arguments": "{\"x\":1}"}}]},
      {"role": "tool", "content": "seen", "tool_call_id": "c1"},
      {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://i/p.png"}}]}
    ],
    "tools": [{"type": "function", "function": {"name": "look", "description": "d", "parameters": {"type": "object"}}}],
    "temperature": 0.699999988079071,
    "top_p": null,
    "max_tokens": 10,
    "response_format": {"type": "json_object"}
  })");
  EXPECT_EQ(body, expected) << body.dump();
}

// System texts are taken out of the conversation, wherever they stand, and joined by a blank line
// into system_prompt. The other messages are labelled by role and joined the same way, while the
// texts within one message are joined by a single newline, as in P1 and P2. The message holding
// only i2 adds no section to the prompt, yet its image is still collected.
TEST(FalBodies, PromptBodyFlattensTheConversation) {
  ModelRequest request;
  request.messages = {
      text_message(ChatRole::System, "S1"),
      text_message(ChatRole::User, "U1"),
      text_message(ChatRole::Assistant, "A"),
      text_message(ChatRole::System, "S2"),
      parts_message(ChatRole::User, {TextPart{"P1"}, image_url("i1"), TextPart{"P2"}}),
      parts_message(ChatRole::User, {image_url("i2")}),
      text_message(ChatRole::Tool, "T"),
  };
  // The request's model takes precedence over the "p" passed to the builder, which is the
  // fallback.
  request.model = "m";
  const JsonValue body = fal::build_any_llm_body("p", request, FalMediaSlot::Images);
  const JsonValue expected = {
      {"model", "m"},
      {"prompt", "User: U1\n\nAssistant: A\n\nUser: P1\nP2\n\nTool result: T"},
      {"system_prompt", "S1\n\nS2"},
      {"image_urls", {"i1", "i2"}}};
  EXPECT_EQ(body, expected) << body.dump();
}

// The slot of the route decides which media are sent. Images are collected into a list, whereas
// audio and video carry a single address, the first one found across the messages: a1 out of a1,
// a2 and a3. A file stored with fal counts as an address, so it ends up in image_urls.
TEST(FalBodies, PromptBodyMediaSlotsAndSources) {
  ChatMessage first = parts_message(
      ChatRole::User,
      {audio_url("a1"), audio_url("a2"), video_url("v1"),
       ImageContent{.source = ProviderFileSource{ProviderId::Fal, "https://fal.media/f"}},
       ImageContent{.source = Base64Source{"AAAA"}},
       ImageContent{.source = ProviderFileSource{ProviderId::OpenAi, "file-1"}}});
  ChatMessage second = parts_message(ChatRole::User, {audio_url("a3"), video_url("v2")});
  ModelRequest request;
  request.messages = {first, second};
  // Exact equality with the expected body also proves that media belonging to the other slots are
  // left out.
  struct Row {
    FalMediaSlot slot;
    JsonValue media;  // the one media member expected, or null for none
  };
  const Row rows[] = {
      {FalMediaSlot::None, nullptr},
      {FalMediaSlot::Images, {{"image_urls", {"https://fal.media/f"}}}},
      {FalMediaSlot::Audio, {{"audio_url", "a1"}}},
      {FalMediaSlot::Video, {{"video_url", "v1"}}},
  };
  for (const Row& row : rows) {
    // Created inside the loop and before the build call, so each row counts only the warnings of
    // its own build.
    EventCapture capture("warn");
    const JsonValue body = fal::build_any_llm_body("p", request, row.slot);
    JsonValue expected = {{"model", "p"}, {"prompt", ""}};
    if (!row.media.is_null()) expected.update(row.media);
    EXPECT_EQ(body, expected) << body.dump();
    // The other provider's file warns whatever the slot; inline data goes silently.
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ProviderFile from a different provider"), std::string::npos)
        << lines[0];
  }
}

// The endpoint given as the third argument selects the shape of the body, not the one stored in
// the routing. That is needed because automatic routing can resolve to a different route than the
// configured one. The routing here says OpenAiChat throughout, and the shape still changes.
TEST(FalBodies, BodySelectionByRoute) {
  ModelRequest request;
  request.messages = {text_message(ChatRole::User, "hi")};
  const FalLlmRouting routing{{Kind::OpenAiChat}, true, "p"};
  EXPECT_TRUE(fal::build_llm_body(routing, request, {Kind::OpenAiEmbeddings}).contains("messages"));
  EXPECT_TRUE(fal::build_llm_body(routing, request, {Kind::OpenAiResponses}).contains("input"));
  // Compared as a whole, so this also shows that system_prompt and the media members are absent
  // when the request has nothing for them, rather than present as null.
  EXPECT_EQ(fal::build_llm_body(routing, request, {Kind::OpenRouter}),
            (JsonValue{{"model", "p"}, {"prompt", "User: hi"}}));
}

// ---------------------------------------------------------------------------------------------
// Replies

TEST(FalReplies, ParseChatResponseTable) {
  // The endpoint is part of each row because it selects the reply format. The same JSON would be
  // read differently, or refused, under another kind.
  struct Row {
    FalLlmEndpoint endpoint;
    std::string reply;
    std::string
        expected;  // compact JSON of the response's content/reasoning/model/usage, or the error
  };
  // Turns a response into one line of JSON so that a row can state its whole outcome as text.
  // Usage and calls appear only when present, so their absence from an expected text is itself
  // checked. The dump has its keys in alphabetical order, which the expected texts must follow.
  auto summary = [](const std::expected<ModelResponse, LlmError>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    JsonValue out = JsonValue::object();
    out["content"] = r->content ? JsonValue(*r->content) : JsonValue(nullptr);
    out["reasoning"] = r->reasoning ? JsonValue(r->reasoning->text) : JsonValue(nullptr);
    out["model"] = r->model;
    out["finish"] = r->finish_reason ? JsonValue(*r->finish_reason) : JsonValue(nullptr);
    // The order is prompt, completion, total, reasoning. In the row with input_tokens 3 and
    // output_tokens 4 the result is [3,4,7,0]: the alternative names are accepted, the missing
    // total is the sum 3 + 4, and missing reasoning tokens count as 0.
    if (r->usage)
      out["usage"] = {r->usage->prompt_tokens, r->usage->completion_tokens, r->usage->total_tokens,
                      r->usage->reasoning_tokens};
    JsonValue calls = JsonValue::array();
    for (const ToolCall& c : r->tool_calls) calls.push_back({c.id, c.name, c.arguments.get()});
    if (!calls.empty()) out["calls"] = calls;
    return out.dump();
  };
  // Chat-shaped replies use the reply's model and fall back to "conf" when it is null or missing,
  // while a Responses reply keeps "conf" even if it names one. When both reasoning fields are
  // present, reasoning_content wins. Arguments that are not valid JSON become null without failing
  // the reply. Output texts of a Responses message are joined by a newline and its refusal is
  // skipped. A prompt-route reply is finished even with partial set, and its error member
  // outweighs its output.
  const Row rows[] = {
      {{Kind::OpenAiChat},
       R"({"choices": []})",
       "error: serialization error: fal openai chat: no choices"},
      {{Kind::OpenAiChat},
       R"({"id": "x"})",
       "error: serialization error: fal openai chat parse: missing field `choices`"},
      {{Kind::OpenAiChat},
       R"({"model": null, "choices": [{"message": {"content": "hi"}, "finish_reason": "stop"}]})",
       R"({"content":"hi","finish":"stop","model":"conf","reasoning":null})"},
      {{Kind::OpenAiChat},
       R"({"model": "r", "choices": [{"message": {"content": null, "reasoning_content": "rc", "reasoning": "r2",
            "tool_calls": [{"id": "t", "function": {"name": "f", "arguments": "{bad"}}]}}],
           "usage": {"input_tokens": 3, "output_tokens": 4}})",
       R"({"calls":[["t","f",null]],"content":null,"finish":null,"model":"r","reasoning":"rc","usage":[3,4,7,0]})"},
      {{Kind::OpenAiEmbeddings},
       R"({"choices": [{"message": {"reasoning": "r2"}}], "usage": {"prompt_tokens": 3, "completion_tokens": 4,
           "total_tokens": 10, "completion_tokens_details": {"reasoning_tokens": 2}}})",
       R"({"content":null,"finish":null,"model":"conf","reasoning":"r2","usage":[3,4,10,2]})"},
      {{Kind::OpenAiResponses},
       R"({"model": "ignored", "output": [
            {"type": "message", "content": [{"type": "output_text", "text": "Hello"}, {"type": "refusal", "text": "no"},
                                             {"type": "output_text", "text": "world"}]},
            {"type": "reasoning", "content": [{"type": "anything", "text": "think"}]},
            {"type": "function_call", "name": "f"}]})",
       R"({"content":"Hello\nworld","finish":null,"model":"conf","reasoning":"think"})"},
      {{Kind::OpenAiResponses},
       R"({})",
       R"({"content":null,"finish":null,"model":"conf","reasoning":null})"},
      {{Kind::AnyLlm},
       R"({"output": "hi", "partial": true})",
       R"({"content":"hi","finish":"stop","model":"conf","reasoning":null})"},
      {{Kind::Vision, true},
       R"({"output": "x", "error": "boom"})",
       "error: request failed: fal: boom"},
      {{Kind::AnyLlm}, R"([1])", "error: serialization error: fal prompt-string parse: "},
  };
  for (const Row& row : rows) {
    const std::string got =
        summary(fal::parse_chat_response("conf", row.endpoint, JsonValue::parse(row.reply)));
    // An expected text ending in a colon and a space is only a prefix, because the JSON reader's
    // own wording follows it and should not be pinned. Other rows must match in full.
    if (row.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.expected)) << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.reply;
    }
  }
}

// Reads replies through the static read_reply, so no provider or client is needed. The model in
// the result is the name passed in, "e", and not the one in the reply.
TEST(FalReplies, EmbeddingReplyTable) {
  struct Row {
    std::string reply;
    std::string expected;
  };
  auto summary = [](const std::expected<EmbeddingResponse, LlmError>& r) -> std::string {
    if (!r) return r.error().message();
    JsonValue out = {{"vectors", r->embeddings}, {"model", r->model}};
    if (r->usage)
      out["usage"] = {r->usage->prompt_tokens, r->usage->completion_tokens, r->usage->total_tokens};
    return out.dump();
  };
  // A data entry without a usable embedding still yields an empty vector, so the results keep the
  // positions of the inputs; inside a vector, a value that is not a number is skipped. A negative
  // or fractional token count drops the whole usage, but an oversized one does not: 4294967297 is
  // 2^32 + 1 and is read as 1, its low 32 bits.
  const Row rows[] = {
      {R"({"model": "other", "data": [{"embedding": [1, 2.5, "x"]}, {"index": 1}, 7],
           "usage": {"prompt_tokens": 3, "total_tokens": 3}})",
       R"({"model":"e","usage":[3,0,3],"vectors":[[1.0,2.5],[],[]]})"},
      {R"({"data": []})", R"({"model":"e","vectors":[]})"},
      {R"({"data": [], "usage": {"prompt_tokens": -1, "total_tokens": 3}})",
       R"({"model":"e","vectors":[]})"},
      {R"({"data": [], "usage": {"prompt_tokens": 1.5, "total_tokens": 3}})",
       R"({"model":"e","vectors":[]})"},
      {R"({"data": [], "usage": {"prompt_tokens": 4294967297, "total_tokens": 3}})",
       R"({"model":"e","usage":[1,0,3],"vectors":[]})"},
      {R"({"data": {}})", "serialization error: fal embeddings: missing 'data' field"},
      {R"([])", "serialization error: fal embeddings: missing 'data' field"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(summary(FalEmbeddingModel::read_reply("e", JsonValue::parse(row.reply))),
              row.expected)
        << row.reply;
}

// ---------------------------------------------------------------------------------------------
// The prompt-stream decoder

// Every item the decoder yields for `text`, fed at once, as "text|finish" or "error: ...".
std::vector<std::string> decode_all(std::string text) {
  // The state carries the buffered text and what has been delivered so far from one parse call to
  // the next, so a fresh one is needed for each stream.
  FalSseState state;
  state.text.append_target() = std::move(text);
  std::vector<std::string> out;
  // The parser yields one item per call and an empty optional when it has no more to give, whether
  // the buffer lacks a whole event or the stream has already finished. This loop cannot tell the
  // two apart, so rows check them by what is missing from the list.
  while (auto item = fal::parse_any_llm_output(state)) {
    if (!*item)
      out.push_back("error: " + item->error().message());
    else
      out.push_back((*item)->delta.value_or("<none>") + "|" + (*item)->finish_reason.value_or(""));
  }
  return out;
}

TEST(FalStreamDecoder, EventTable) {
  struct Row {
    std::string stream;
    std::vector<std::string> items;
  };
  // Each event carries the whole output so far, and the decoder delivers only what is new: X then
  // XY gives X and Y. A repeat with partial false gives no delta but still finishes, and later
  // events are ignored, as they are after an error. An event ends at two adjacent line feeds, so a
  // carriage return before them is tolerated, while \r\n\r\n yields nothing. An error that is not
  // a string is passed over.
  const Row rows[] = {
      {"data: {\"output\":\"X\"}\n\ndata: {\"output\":\"XY\"}\n\ndata: "
       "{\"output\":\"XY\",\"partial\":false}\n\n"
       "data: {\"output\":\"XYZ\"}\n\n",
       {"X|", "Y|", "<none>|stop"}},
      {"data: {\"output\":\"X\",\"partial\":false}\n\n", {"X|stop"}},
      {"data: {\"error\":\"E\"}\n\ndata: {\"output\":\"X\"}\n\n",
       {"error: request failed: fal: E"}},
      {"data: {\"error\":5,\"output\":\"X\"}\n\n", {"X|"}},
      {"event: message\ndata:{\"output\":\"A\"}\n\ndata: [DONE]\n\n", {"A|"}},
      {"data: {\"output\":\"A\"}\r\n\n", {"A|"}},
      {"data: {\"output\":\"A\"}\r\n\r\ndata: {\"output\":\"AB\"}\r\n\r\n", {}},
      {"data: {\"partial\":false}\n\n", {"<none>|stop"}},
      {"data: not json\ndata: []\ndata: {}\ndata:    \n\n", {}},
      // One answer per event: the second data line of the event is dropped.
      {"data: {\"output\":\"A\"}\ndata: {\"output\":\"AB\"}\n\ndata: {\"output\":\"ABC\"}\n\n",
       {"A|", "BC|"}},
      // An output that does not extend what was delivered: the delta starts at the next
      // character; a shorter one gives nothing.
      {"data: {\"output\":\"ab\"}\n\ndata: {\"output\":\"a\u00e9z\"}\n\n", {"ab|", "z|"}},
      {"data: {\"output\":\"abcd\"}\n\ndata: {\"output\":\"ab\",\"partial\":false}\n\n",
       {"abcd|", "<none>|stop"}},
      {"data: {\"output\":\"A\"}", {}},
  };
  // In the accented row, the delivered text "ab" is 2 bytes long. The new output has a at byte 0,
  // the accented letter at bytes 1 and 2, and z at byte 3. Offset 2 falls inside the letter, so
  // the delta moves on to byte 3 and is just z, never half a character.
  for (const Row& row : rows) EXPECT_EQ(decode_all(row.stream), row.items) << row.stream;
}

// Collects items until the stream reports its end, in the same notation as decode_all. It does not
// stop at an error, so a test that expects an error last also proves that nothing follows it. The
// limit applies to each wait for an item, not to the stream as a whole.
std::vector<std::string> drain(CompletionStream& stream,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto runtime = make_runtime();
  std::vector<std::string> out;
  for (;;) {
    auto item = value_of(*runtime, stream.next(), limit);
    if (!item) break;
    if (!*item)
      out.push_back("error: " + item->error().message());
    else
      out.push_back((*item)->delta.value_or("<none>") + "|" + (*item)->finish_reason.value_or(""));
  }
  return out;
}

// The cuts fall inside a JSON string, between the two line feeds that end an event, and inside the
// next event's key, so the decoder must keep unfinished text between reads. The third event is
// still incomplete when the transport fails; it is dropped, and the failure is the last item.
TEST(FalStreamDecoder, EventsSplitAcrossReadsAndATransportFailure) {
  FalAnyLlmStream stream(piece_stream({{"data: {\"output\":\"h"},
                                       {"\\u00e9\"}\n"},
                                       {"\ndata: {\"output\":\"h\\u00e9!\"}\n\ndata: {\"out"},
                                       {"connection reset", true}}));
  EXPECT_EQ(drain(stream),
            (std::vector<std::string>{"h\u00e9|", "!|",
                                      "error: request failed: fal sse read: connection reset"}));
}

// The limit is 16 * 1048576 = 16777216 bytes. The unfinished event opens with 17 bytes, so
// together with sixteen blocks it is already too large. The last piece would complete it, but the
// stream has ended with the error by then. The whole event in front shows that earlier output is
// still delivered.
TEST(FalStreamDecoder, AnEventThatNeverEndsStopsTheStreamPastSixteenMebibytes) {
  std::vector<vornek::llm::testing::PieceSource::Piece> pieces;
  pieces.push_back({"data: {\"output\":\"ok\"}\n\ndata: {\"output\":\""});
  const std::string block(1024 * 1024, 'x');
  for (int i = 0; i < 17; ++i) pieces.push_back({block});
  pieces.push_back({"\"}\n\n"});
  FalAnyLlmStream stream(piece_stream(std::move(pieces)));
  // Scanning 17 MiB for an event's end takes a fraction of a second in an optimised build and
  // can take more than ten under ThreadSanitizer on a loaded two-core machine: the wait is sized
  // for the work.
  EXPECT_EQ(drain(stream, std::chrono::minutes(3)),
            (std::vector<std::string>{
                "ok|", "error: request failed: fal sse read: event larger than 16777216 bytes"}));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(FalConstruction, EndpointTransportAndPromotion) {
  // The queue member says whether the provider should use the queue, and warnings is the number of
  // warn events that creation should log.
  struct Row {
    FalOptions options;
    FalLlmEndpoint endpoint;
    bool queue;
    std::size_t warnings;
  };
  // Asking for enterprise without naming an endpoint moves the default chat route to the any-llm
  // enterprise route, and that change of family is what warns. A named endpoint is kept:
  // OpenRouter just gains the flag, and OpenAiResponses, which has no enterprise form, stays as it
  // is. The prompt routes go through the queue, the OpenAI-shaped ones directly.
  const Row rows[] = {
      {{}, {Kind::OpenAiChat}, false, 0},
      {{.enterprise = true}, {Kind::AnyLlm, false, true}, true, 1},
      {{.endpoint = Kind::OpenAiResponses, .enterprise = true}, {Kind::OpenAiResponses}, false, 0},
      {{.endpoint = Kind::OpenRouter, .enterprise = true},
       {Kind::OpenRouter, false, true},
       true,
       0},
      {{.endpoint = Kind::AnyLlm}, {Kind::AnyLlm}, true, 0},
      {{.endpoint = Kind::OpenAiEmbeddings}, {Kind::OpenAiEmbeddings}, false, 0},
  };
  for (const Row& row : rows) {
    // Must exist before the provider is made, because the warning counted below is logged during
    // creation.
    EventCapture capture("warn");
    auto provider = fal_provider(scripted(), row.options);
    EXPECT_EQ(provider->endpoint(), row.endpoint) << provider->endpoint().path();
    // The provider has no separate flag to ask: a poll interval is present exactly when it uses
    // the queue.
    EXPECT_EQ(provider->queue_poll_interval().has_value(), row.queue);
    EXPECT_EQ(capture.take().size(), row.warnings);
    EXPECT_EQ(provider->model_id(), "anthropic/claude-sonnet-4.5");
    EXPECT_EQ(provider->queue_base_url(), "https://queue.fal.run");
    EXPECT_EQ(provider->direct_base_url(), "https://fal.run");
  }
  // Promotion sets only the enterprise flag and leaves the kind and the family flag alone. Kinds
  // without an enterprise path come back unchanged.
  EXPECT_EQ(FalProvider::promote_enterprise_endpoint({Kind::Audio, true, false}),
            (FalLlmEndpoint{Kind::Audio, true, true}));
  EXPECT_EQ(FalProvider::promote_enterprise_endpoint({Kind::OpenAiEmbeddings}),
            (FalLlmEndpoint{Kind::OpenAiEmbeddings}));
}

TEST(FalConstruction, DebugTextsNeverShowTheKey) {
  // The search below is for a fragment of this key, so a text that shows only part of it fails
  // too.
  auto provider = fal_provider(scripted(), {.api_key = "sekret-key"});
  const std::string provider_text = provider->debug_string();
  const std::string model_text = provider->embedding_model()->debug_string();
  for (const std::string& text : {provider_text, model_text}) {
    EXPECT_EQ(text.find("sekret"), std::string::npos) << text;
    // Requires the placeholder as well, so a debug text that simply leaves out the key member does
    // not pass.
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Completions and streams as sent

const char* const kChatReply =
    R"({"model": "reply-model", "choices": [{"message": {"content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1000, "completion_tokens": 500}})";

TEST(FalComplete, DirectCallRequestTimingModelAndCost) {
  // The price is registered apart from the provider and found by model name at completion time, so
  // it has to be in place before the call. The name is used by no other test here, which keeps the
  // entry from affecting their costs.
  register_pricing("fal-test/priced",
                   ModelPricing{.input_per_million = 3, .output_per_million = 15});
  auto client = scripted({.body = kChatReply});
  // The two base addresses differ in both port and path, so the URL checked below shows which one
  // was used. The chat route must take the direct one and keep its /direct prefix.
  auto provider = fal_provider(client, {.api_key = "k",
                                        .model = "fal-test/priced",
                                        .base_url = "http://127.0.0.1:1/queue",
                                        .direct_base_url = "http://127.0.0.1:9/direct"});
  ModelRequest request;
  request.messages = {text_message(ChatRole::User, "hello")};
  request.model = "request-model";
  auto runtime = make_runtime();
  auto response = value_of(*runtime, provider->complete(request));
  ASSERT_TRUE(response) << response.error().message();
  const auto sent = client->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, HttpMethod::Post);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/direct/openrouter/router/openai/v1/chat/completions");
  ASSERT_EQ(sent[0].headers.size(), 2u);
  EXPECT_EQ(sent[0].headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(sent[0].headers[1], (std::pair<std::string, std::string>{"Authorization", "Key k"}));
  // Three model names are in play. The request's own name is what gets sent, but the response
  // reports the provider's configured model, not the reply-model named in the reply.
  EXPECT_EQ(JsonValue::parse(body_of(sent[0]))["model"], "request-model");
  EXPECT_EQ(response->model, "fal-test/priced");
  ASSERT_TRUE(response->cost);
  // 1000 prompt tokens at 3 per million are 0.003 and 500 completion tokens at 15 per million are
  // 0.0075, together 0.0105. The tolerance is there because the sum is done in floating point.
  EXPECT_NEAR(*response->cost, 0.0105, 1e-12);
  ASSERT_TRUE(response->timing);
  // A direct call never waits in a queue, so it has no queue time, and its execution time is the
  // total.
  EXPECT_FALSE(response->timing->queue_ms);
  EXPECT_EQ(response->timing->execution_ms, response->timing->total_ms);
  // Without this check the equality above would also hold for two absent values.
  EXPECT_TRUE(response->timing->total_ms);

  // Without a price there is no cost.
  auto unpriced = fal_provider(scripted({.body = kChatReply}), {.model = "fal-test/unpriced"});
  auto plain = value_of(*runtime, unpriced->complete(request));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->cost);
}

// Shows which kind of error each failing reply becomes. A status of 200 is no guarantee of
// success: a body that is not JSON is reported as a Completion error that wraps the serialization
// error.
TEST(FalComplete, FailingReplies) {
  struct Row {
    vornek::llm::testing::ScriptedReply reply;
    std::string message;
    LlmError::Kind kind;
  };
  const Row rows[] = {
      {{.status = 401, .body = "no"},
       "authentication failed: authentication failed",
       LlmError::Kind::Auth},
      {{.status = 429, .headers = {{"retry-after", "2.5"}}}, "", LlmError::Kind::RateLimited},
      {{.status = 200, .body = "not json"},
       "completion error: invalid response: serialization error: ",
       LlmError::Kind::Completion},
      {{.status = 404, .body = R"({"detail": "gone"})"}, "", LlmError::Kind::ProviderHttp},
  };
  for (const Row& row : rows) {
    auto provider = fal_provider(scripted(row.reply), {.direct_base_url = "http://127.0.0.1:9"});
    ModelRequest request;
    request.messages = {text_message(ChatRole::User, "hello")};
    auto runtime = make_runtime();
    auto response = value_of(*runtime, provider->complete(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), row.kind) << response.error().message();
    EXPECT_TRUE(response.error().message().starts_with(row.message)) << response.error().message();
    if (row.kind == LlmError::Kind::RateLimited) {
      // The header gives seconds, possibly with a fraction, and the error holds whole
      // milliseconds: 2.5 * 1000 = 2500.
      EXPECT_EQ(response.error().retry_after_ms(), 2500u);
    }
    if (row.kind == LlmError::Kind::ProviderHttp) {
      // The typed access gives a pointer, so it is checked before use. The details must hold the
      // full address that was called, base included, and not just the route.
      const auto* http = response.error().get<LlmError::ProviderHttp>();
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->details->endpoint,
                "http://127.0.0.1:9/openrouter/router/openai/v1/chat/completions");
      EXPECT_EQ(http->details->status, 404);
    }
  }
}

// OpenAI-shaped routes stream from their normal address with a stream member in the body. Prompt
// routes stream from the address with /stream appended, after automatic routing has had its say:
// the video part turns any-llm into any-llm/video/stream. The first row expects messages even on
// the Responses route, where build_llm_body gives input.
TEST(FalStream, UrlsAndBodiesOfBothStrategies) {
  struct Row {
    FalOptions options;
    std::vector<ChatMessage> messages;
    std::string url;
    // Lists only the members that matter to the row. The body may hold others, such as the model,
    // without failing the test.
    JsonValue expected_subset;
  };
  const Row rows[] = {
      {{.endpoint = Kind::OpenAiResponses, .direct_base_url = "http://d"},
       {text_message(ChatRole::User, "hi")},
       "http://d/openrouter/router/openai/v1/responses",
       {{"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}},
      {{.endpoint = Kind::AnyLlm, .direct_base_url = "http://d"},
       {parts_message(ChatRole::User, {TextPart{"see"}, video_url("https://v")})},
       "http://d/fal-ai/any-llm/video/stream",
       {{"video_url", "https://v"}, {"prompt", "User: see"}}},
  };
  for (const Row& row : rows) {
    // One reply serves both rows, although it is written in the prompt-stream format. That is why
    // only the any-llm row reads its stream to the end.
    auto client = scripted({.body = "data: {\"output\":\"A\",\"partial\":false}\n\n"});
    auto provider = fal_provider(client, row.options);
    ModelRequest request;
    request.messages = row.messages;
    auto runtime = make_runtime();
    auto stream = value_of(*runtime, provider->stream(request));
    ASSERT_TRUE(stream) << stream.error().message();
    const auto sent = client->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, row.url);
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Key k");
    const JsonValue body = JsonValue::parse(body_of(sent[0]));
    for (const auto& [key, value] : row.expected_subset.items()) EXPECT_EQ(body[key], value) << key;
    if (row.options.endpoint == Kind::AnyLlm) {
      EXPECT_EQ(drain(**stream), (std::vector<std::string>{"A|stop"}));
    }
  }
}

// A refused stream has to fail in the stream call itself, before any stream object is handed out.
// The reply carries a detail text so that its absence from the error shows that the message is
// made without the body.
TEST(FalStream, FailingStatusesReadNoBody) {
  struct Row {
    std::uint16_t status;
    std::string message;
  };
  const Row rows[] = {
      {401, "authentication failed: authentication failed"},
      {429, "rate limited"},
      {500, "fal"},
  };
  for (const Row& row : rows) {
    auto client = scripted({.status = row.status, .body = R"({"detail": "secret detail"})"});
    auto provider = fal_provider(client, {.direct_base_url = "http://d"});
    ModelRequest request;
    request.messages = {text_message(ChatRole::User, "hi")};
    auto runtime = make_runtime();
    auto stream = value_of(*runtime, provider->stream(request));
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().message().starts_with(row.message)) << stream.error().message();
    EXPECT_EQ(stream.error().message().find("secret detail"), std::string::npos);
    // The expected text for this status is only the short prefix "fal", so the kind is checked
    // too.
    if (row.status == 500) {
      EXPECT_EQ(stream.error().kind(), LlmError::Kind::ProviderHttp);
    }
  }
}

// Such a key is accepted when the provider is made and refused when a request is built, for
// completions and streams alike. The error must not repeat the key, neither whole nor in part.
TEST(FalRequests, AKeyThatCannotBeAHeaderFailsBeforeSending) {
  // The key with the NUL is built with an explicit length of 3, because a plain literal would be
  // cut at the NUL and become the harmless key "a".
  for (const std::string& key :
       std::vector<std::string>{"ab\r\nX-Evil: 1", std::string("a\0b", 3), "a\nb"}) {
    auto client = scripted({.body = kChatReply});
    auto provider = fal_provider(client, {.api_key = key});
    ModelRequest request;
    request.messages = {text_message(ChatRole::User, "hi")};
    auto runtime = make_runtime();
    auto response = value_of(*runtime, provider->complete(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), LlmError::Kind::InvalidInput);
    EXPECT_EQ(response.error().message().find(key), std::string::npos);
    EXPECT_EQ(response.error().message().find("Evil"), std::string::npos);
    // The client keeps a record of what it is asked to send, so an empty record shows that the
    // call was stopped before the transport.
    EXPECT_TRUE(client->requests().empty());
    auto stream = value_of(*runtime, provider->stream(request));
    ASSERT_FALSE(stream);
    EXPECT_TRUE(client->requests().empty());
  }
}

// A reply body of `count` copies of one shared 1 MiB chunk: large bodies without large memory.
class RepeatingSource : public ByteStream::Source {
 public:
  // The filler is blanks because JSON allows them between tokens, so the content gives a reader no
  // reason to stop early. Only the size limit or the end of the data can.
  explicit RepeatingSource(std::size_t count)
      : chunk_(std::make_shared<const std::vector<std::uint8_t>>(1024 * 1024, ' ')), left_(count) {}
  // The end is tested before the count goes down, so the unsigned counter never passes zero and
  // calls after the end keep reporting the end.
  vornek::runtime::Awaitable<std::optional<ByteStreamItem>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return ByteStreamItem(chunk_);
  }

 private:
  // Shared by all the items handed out and never written to, which is why a reply of 65 chunks
  // still rests on one block of 1 MiB.
  ByteChunk chunk_;
  std::size_t left_;
};

// Holds only the chunk count, and each streaming call starts a new source from it, so every reply
// has the full length.
class RepeatingClient : public HttpClient {
 public:
  explicit RepeatingClient(std::size_t chunks) : chunks_(chunks) {}
  std::string debug_string() const override { return "RepeatingClient"; }
  vornek::runtime::Awaitable<std::expected<HttpResponse, LlmError>> send(HttpRequest) override {
    // Fails with a message of its own, so code that took the whole-body path, where the provider
    // could not cut the reading short, would not match either outcome expected below.
    co_return std::unexpected(LlmError::request("whole-body send used"));
  }
  vornek::runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> send_streaming(
      HttpRequest) override {
    co_return HttpStreamingResponse{
        200, {}, ByteStream(std::make_unique<RepeatingSource>(chunks_))};
  }

 private:
  std::size_t chunks_;
};

// The limit is inclusive: 64 * 1048576 = 67108864 bytes are accepted, and the 65th chunk goes past
// it. The two sides are told apart by the error, since both calls fail.
TEST(FalRequests, WholeRepliesAreReadUpToSixtyFourMebibytes) {
  ModelRequest request;
  request.messages = {text_message(ChatRole::User, "hi")};
  auto runtime = make_runtime();
  // Reading 64 MiB takes a fraction of a second in an optimised build and far longer under
  // ThreadSanitizer on a busy machine: each wait is sized for the work, not the usual ten seconds.
  const auto limit_for_the_work = std::chrono::minutes(3);
  // 65 MiB of blanks: refused once past the limit, before it is read to its end.
  auto big = value_of(*runtime,
                      fal_provider(std::make_shared<RepeatingClient>(65))->complete(request),
                      limit_for_the_work);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "request failed: fal: response body larger than 67108864 bytes");
  // 64 MiB exactly is read (and then is no JSON document).
  auto limit = value_of(*runtime,
                        fal_provider(std::make_shared<RepeatingClient>(64))->complete(request),
                        limit_for_the_work);
  ASSERT_FALSE(limit);
  // The same kind that FailingReplies expects for a body that is not JSON, which shows that the
  // reading finished and parsing was reached.
  EXPECT_EQ(limit.error().kind(), LlmError::Kind::Completion) << limit.error().message();
  // A queue reply is held to the same limit.
  FalQueueAccess access{vornek::common::SecretString("k"), "http://127.0.0.1:9",
                        std::make_shared<RepeatingClient>(65)};
  // Calls the queue helper directly with its own access data, because a provider on the default
  // chat route would not go through the queue.
  auto submitted = value_of(*runtime, fal::submit(access, "m", JsonValue::object(), std::nullopt),
                            limit_for_the_work);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(),
            "request failed: fal: response body larger than 67108864 bytes");
}

// ---------------------------------------------------------------------------------------------
// Queue helpers that need no server

TEST(FalQueueHelpers, WebhookQueryValueEscapesOnlyWhatWouldBreakTheParameter) {
  struct Row {
    std::string_view url;
    std::string_view sent;
  };
  // An ampersand would end the parameter, so it becomes %26, while characters such as = / : and ?
  // stay readable. A percent sign is escaped itself, turning %2B into %252B, so that decoding once
  // gives back the original text. A plus is escaped because query decoders commonly read it as a
  // space. Non-ASCII text is escaped byte by byte.
  const Row rows[] = {
      {"https://h/cb?a=1&b=2", "https://h/cb?a=1%26b=2"},
      {"https://h/p/x-y_z.~!$'()*,;=:@/?", "https://h/p/x-y_z.~!$'()*,;=:@/?"},
      {"https://h/a b#f%2B+<\">", "https://h/a%20b%23f%252B%2B%3C%22%3E"},
      {"https://h/\xC3\xA9\x01\x7F", "https://h/%C3%A9%01%7F"},
  };
  for (const Row& row : rows) EXPECT_EQ(fal::webhook_query_value(row.url), row.sent) << row.url;
}

TEST(FalQueueHelpers, UrlWithinBaseTable) {
  struct Row {
    std::string_view candidate;
    std::string_view base;
    bool within;
  };
  // The comparison works on parsed addresses, not on raw text. Host case, an explicit default port
  // and a trailing slash on the base make no difference, but scheme and port must agree. The base
  // path has to end at a segment boundary, so /qx is not within /q, and /q/../other is judged by
  // where it leads. User information, relative addresses and unreadable ones are refused.
  const Row rows[] = {
      {"https://queue.fal.run/m/requests/r/status", "https://queue.fal.run", true},
      {"https://QUEUE.fal.run:443/m/requests/r", "https://queue.fal.run/", true},
      {"http://127.0.0.1:8080/q/m", "http://127.0.0.1:8080/q", true},
      {"http://127.0.0.1:8080/q", "http://127.0.0.1:8080/q/", true},
      {"http://127.0.0.1:8080/qx/m", "http://127.0.0.1:8080/q", false},
      {"http://127.0.0.1:8080/q/../other", "http://127.0.0.1:8080/q", false},
      {"http://127.0.0.1:8081/q/m", "http://127.0.0.1:8080/q", false},
      {"http://user:pw@127.0.0.1:8080/q/m", "http://127.0.0.1:8080/q", false},
      {"https://127.0.0.1:8080/q/m", "http://127.0.0.1:8080/q", false},
      {"https://evil.example/m", "https://queue.fal.run", false},
      {"/m/requests/r", "https://queue.fal.run", false},
      {"not a url", "https://queue.fal.run", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(url_within_base(row.candidate, row.base), row.within) << row.candidate;
}

TEST(FalQueueHelpers, MergeParameters) {
  // Parameters are laid over the body member by member: num_images is replaced, extra is added and
  // prompt is kept. Anything that is not an object, be it null, a string or an array, leaves the
  // body unchanged and raises no error.
  struct Row {
    JsonValue parameters;
    JsonValue merged;
  };
  const JsonValue body = {{"num_images", 1}, {"prompt", "p"}};
  const Row rows[] = {
      {{{"num_images", 2}, {"extra", {{"deep", true}}}},
       {{"num_images", 2}, {"prompt", "p"}, {"extra", {{"deep", true}}}}},
      {nullptr, body},
      {"text", body},
      {JsonValue::array({1}), body},
  };
  for (const Row& row : rows) {
    // The merge changes its first argument in place, so each row works on its own copy of the
    // body.
    JsonValue merged = body;
    fal::merge_parameters(merged, row.parameters);
    EXPECT_EQ(merged, row.merged) << row.parameters.dump();
  }
}

}  // namespace

}  // namespace fal_llm_test
