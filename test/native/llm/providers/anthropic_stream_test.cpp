// The Anthropic event stream: the items of event-stream bodies, whole and split at every byte,
// line by line, and at the end of the body.
#include "llm/providers/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "fake_transport.hpp"
#include "stream_items.hpp"

namespace anthropic_stream_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::PieceSource;
using vornek::llm::testing::show;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Every item the parser gives for `text`, fed at once.
std::vector<std::string> parse_all(std::string_view text) {
  // The parser keeps nothing itself: unread text lives in the buffer and open tool calls in the
  // vector, so both must outlive the loop. Each call gives at most one item, and an empty result
  // means that no further item can be made from the text at hand.
  sse::SseText buffer;
  std::vector<anthropic::PendingToolCall> pending;
  buffer.append_target() += text;
  std::vector<std::string> out;
  while (auto item = anthropic::parse_sse_event(buffer, pending)) out.push_back(show(*item));
  return out;
}

// Runs pieces of a body through the whole AnthropicEventStream, where parse_all tests the parser
// alone.
constexpr auto read_stream = &vornek::llm::testing::read_stream<AnthropicEventStream>;

// One event as the API sends it: its name line, its data line, a blank line.
std::string event(const std::string& type, const std::string& json) {
  // Only the data line has an effect, as the parser skips the name line; the type is therefore
  // repeated inside the JSON.
  return "event: " + type + "\ndata: " + json + "\n\n";
}
// The text is pasted into a JSON string as it is, so a caller must escape quotes and backslashes
// itself.
std::string text_delta(const std::string& text) {
  return event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                   text + R"("}})");
}
// The fragment is JSON inside a JSON string, so its quotes must come escaped: {\"city\": in the
// source arrives as {"city": in the arguments.
std::string input_delta(const std::string& json) {
  return event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
                   json + R"("}})");
}
// The empty input object is only a placeholder. The arguments come from the fragments that follow,
// and without them they are null, not {}.
std::string tool_start(const std::string& id, const std::string& name) {
  return event("content_block_start",
               R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
                   id + R"(","name":")" + name + R"(","input":{}}})");
}
// Ends a text block as well as a tool use. Which call it closes depends on what is open, not on
// the index.
std::string block_stop(int index) {
  return event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}

// A stream as the API sends it: the message start, a ping, text in two deltas (one with a
// character of two bytes), a tool use whose input arrives in two fragments, the stop reason
// and the message stop.
const std::string kSample =
    event("message_start",
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
          R"("content":[],"model":"claude-sonnet-4-20250514","stop_reason":null,)"
          R"("usage":{"input_tokens":25,"output_tokens":1}}})") +
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    event("ping", R"({"type": "ping"})") + text_delta("Hel") + text_delta("lo w\u00f6rld") +
    block_stop(0) + tool_start("toolu_1", "get_weather") +
    input_delta(R"({\"city\":)") + input_delta(R"( \"Paris\"})") + block_stop(1) +
    event("message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
          R"("usage":{"output_tokens":15}})") +
    event("message_stop", R"({"type":"message_stop"})");
// The message start, the ping, the start of the text block and its stop give no items. The two
// fragments join to one JSON value, written without the blank before "Paris". There are two finish
// items because the message delta brings the stop reason tool_use and the message stop then adds
// its own end_turn.
const std::vector<std::string> kSampleItems = {
    "delta=Hel", "delta=lo w\u00f6rld", R"(calls=[toolu_1 get_weather {"city":"Paris"}])",
    "finish=tool_use", "finish=end_turn"};

TEST(AnthropicStream, TheSampleGivesTheSameItemsAtEveryByteSplit) {
  auto rt = make_runtime();
  // One byte per piece among them: every character arrives split.
  vornek::llm::testing::expect_same_items_wherever_cut<AnthropicEventStream>(*rt, kSample,
                                                                             kSampleItems);
}

TEST(AnthropicStream, Events) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> items;
  };
  // Placed after a bad or skipped event, this delta shows that reading goes on.
  const std::string a = text_delta("a");
  // Columns count within the payload, without "data: ": {"type":"ping"} x has its stray character
  // at column 17. Tool calls are matched by order, not by index. In the stack case both calls
  // start with index 1, yet the stop with index 2 closes the inner one, because it was opened
  // last; the outer one then gets "]" after its "[1" and yields [1]. Arguments that do not parse
  // become null without an error item.
  const Case cases[] = {
      {"an error event is an item, and later events still arrive",
       event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") + a,
       {"error: completion error: stream error: Overloaded", "delta=a"}},
      {"an unknown event type is one item, then the stream goes on",
       event("message_resume", R"({"type":"message_resume"})") + a,
       {"error: completion error: stream error: failed to parse SSE event: unknown variant "
        "`message_resume`, expected one of `message_start`, `content_block_start`, "
        "`content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, `ping`, "
        "`error` at line 1 column 24",
        "delta=a"}},
      {"an unknown delta type is unreadable too",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})" "\n",
       {"error: completion error: stream error: failed to parse SSE event: unknown variant "
        "`citations_delta`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, "
        "`signature_delta` at line 1 column 73"}},
      {"bad JSON and trailing characters",
       "data: {\"type\":\ndata: {\"type\":\"ping\"} x\n",
       {"error: completion error: stream error: failed to parse SSE event: EOF while parsing a "
        "value at line 1 column 8",
        "error: completion error: stream error: failed to parse SSE event: trailing characters "
        "at line 1 column 17"}},
      {"an index that is missing", R"(data: {"type":"content_block_stop"})" "\n",
       {"error: completion error: stream error: failed to parse SSE event: missing field `index` "
        "at line 1 column 29"}},
      {"\"data:\" without its blank, an empty payload, event and comment lines are skipped",
       "data:" + std::string(R"({"type":"message_stop"})") + "\ndata: \ndata:\ndata:    \n" +
           ": comment\nevent: message_stop\nid: 1\n\n" + a,
       {"delta=a"}},
      {"carriage return and line feed", "event: x\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n",
       {"finish=end_turn"}},
      {"blanks around the line and the payload",
       "  data:   {\"type\":\"message_stop\"}  \t\n", {"finish=end_turn"}},
      {"a line without its line feed waits", "data: {\"type\":\"message_stop\"}", {}},
      {"fragments with no open call are dropped; a stop with none open gives nothing",
       input_delta(R"({\"lost\":1})") + block_stop(0) + tool_start("t", "f") +
           input_delta(R"({\"kept\":1})") + block_stop(1) + block_stop(2),
       {R"(calls=[t f {"kept":1}])"}},
      {"open calls form a stack: fragments go to the top, a stop takes the top off",
       tool_start("outer", "f") + input_delta("[1") + tool_start("inner", "g") +
           input_delta("true") + block_stop(2) + input_delta("]") + block_stop(1),
       {"calls=[inner g true]", "calls=[outer f [1]]"}},
      {"no fragments, or fragments that are not JSON, give null arguments",
       tool_start("a", "f") + block_stop(1) + tool_start("b", "g") + input_delta(R"({\"x\":)") +
           block_stop(1),
       {"calls=[a f null]", "calls=[b g null]"}},
      {"an empty text delta is still a delta", text_delta(""), {"delta="}},
      {"a text block's start text is dropped; deltas are not",
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"ignored"}})"
       "\n" + a,
       {"delta=a"}},
      {"thinking: start text when not empty, deltas always, signatures never, redacted marked",
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
       "\n"
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})"
       "\n"
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"T0"}})"
       "\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"T1"}})"
       "\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})"
       "\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})"
       "\n"
       R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})"
       "\n",
       {"reasoning=T0", "reasoning=T1", "reasoning=", "reasoning=[redacted]"}},
      {"a message delta without a stop reason gives nothing",
       R"(data: {"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"
       "\n",
       {"finish=max_tokens"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the full list, so an event that should give nothing fails the case if it adds even
    // an empty item.
    EXPECT_EQ(parse_all(c.text), c.items);
  }
}

TEST(AnthropicStream, AnUnreadableEventIsLoggedWithItsText) {
  // The items are not looked at here; the parser runs only for what it logs.
  const auto logged = vornek::telemetry::testing::lines_logged_during(
      "warn", [] { parse_all("data: {\"type\":\"future\"}\n"); });
  // Stops the test when nothing was logged, since the checks below read the first line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WARN vornek_llm::providers::anthropic: failed to parse Anthropic SSE "
                           "event error=\"unknown variant `future`, expected one of "),
            std::string::npos)
      << logged[0];
  // The payload is logged as a quoted field, with its own quotes escaped by backslashes and
  // without the leading "data: ".
  EXPECT_NE(logged[0].find(" data=\"{\\\"type\\\":\\\"future\\\"}\""), std::string::npos)
      << logged[0];
}

// These cases need the stream and not just the parser, because they depend on how pieces arrive
// and on what is left over when the body ends.
TEST(AnthropicStream, TheEndOfTheBody) {
  auto rt = make_runtime();
  struct Case {
    const char* label;
    // A piece is either bytes of the body or, with true as its second member, a transport failure
    // whose message is the text.
    std::vector<PieceSource::Piece> pieces;
    std::vector<std::string> items;
  };
  const std::string a = text_delta("a");
  // Only a line feed completes a line, so in the first case even a whole message_stop gives no
  // finish item. In the second, E2 82 are the first two bytes of a character of three; they belong
  // to an unfinished line and vanish with it, leaving no U+FFFD. A byte that is wrong within a
  // finished line, such as FF, does become U+FFFD.
  const Case cases[] = {
      {"a last line without its line feed is never read",
       {{a + "data: {\"type\":\"message_stop\"}"}}, {"delta=a"}},
      {"the bytes of a character cut by the end go with it",
       {{a + "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                 "\"text_delta\",\"text\":\"\xE2\x82"}},
       {"delta=a"}},
      {"a call still open at the end is dropped", {{tool_start("t", "f") + input_delta("{}")}}, {}},
      {"a transport failure is an item, then the stream goes on to the end",
       {{a}, {"connection reset", true}, {a}},
       {"delta=a", "error: completion error: stream error: connection reset", "delta=a"}},
      {"an empty body", {}, {}},
      {"invalid bytes become U+FFFD",
       {{"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"x\xFFy\"}}\n"}},
       {"delta=x\xEF\xBF\xBDy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(value_of(*rt, read_stream(c.pieces)), c.items);
  }
}

// A character split between pieces arrives whole, at every inner byte and for every length.
TEST(AnthropicStream, CharactersSplitBetweenPiecesArriveWhole) {
  auto rt = make_runtime();
  // Characters of two, three and four bytes in UTF-8, which covers each length that can be split.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // The angle brackets show whether a neighbour of the character is lost or doubled at the cut.
    const std::string line = text_delta("<" + ch + ">");
    const std::size_t at = line.find(ch);
    // Starts at 1 and stops before the full length, so both pieces hold part of the character. A
    // character of three bytes is cut after its first and after its second byte.
    for (std::size_t inner = 1; inner < ch.size(); ++inner) {
      SCOPED_TRACE(inner);
      // The bytes at the end of the first piece have to wait for the second. Decoding each piece
      // on its own would turn them into U+FFFD.
      EXPECT_EQ(value_of(*rt, read_stream({{line.substr(0, at + inner)},
                                           {line.substr(at + inner)}})),
                std::vector<std::string>{"delta=<" + ch + ">"});
    }
  }
}

}  // namespace

}  // namespace anthropic_stream_test
