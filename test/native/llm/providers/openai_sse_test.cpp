#include "llm/providers/openai_sse.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "fake_transport.hpp"
#include "stream_items.hpp"

namespace openai_sse_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::PieceSource;
using vornek::llm::testing::show;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Every item the parser gives for `text`, fed at once.
std::vector<std::string> parse_all(std::string_view text) {
  sse::SseText buffer;
  sse::ToolCallFragments calls;
  buffer.append_target() += text;
  std::vector<std::string> out;
  while (auto item = sse::parse_openai_chunk(buffer, calls)) out.push_back(show(*item));
  return out;
}

constexpr auto read_stream = &vornek::llm::testing::read_stream<OpenAiSseStream>;

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }

// A stream as OpenAI sends it: a role chunk, text with characters of 2 and 3 bytes, the finish
// chunk, a usage-only chunk with no choices, and the end marker.
const std::string kOpenAiSample =
    data(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})") +
    data(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{"content":"Hé"},"finish_reason":null}]})") +
    data(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{"content":"llo €"},"finish_reason":null}]})") +
    data(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
    data(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[],)"
         R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})") +
    "data: [DONE]\n\n";
const std::vector<std::string> kOpenAiItems = {"delta=", "delta=Hé", "delta=llo €", "finish=stop",
                                               "finish=stop"};

// Tool calls whose arguments arrive in pieces, two calls by index.
const std::string kFragmentedCalls =
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
         R"("function":{"name":"get_weather","arguments":""}}]},"finish_reason":null}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]},)"
         R"("finish_reason":null}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]},)"
         R"("finish_reason":null}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function",)"
         R"("function":{"name":"get_time","arguments":"{\"tz\""}}]},"finish_reason":null}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":\"CET\"}"}}]},)"
         R"("finish_reason":null}]})") +
    data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "data: [DONE]\n\n";

}  // namespace

TEST(OpenAiSse, TheSampleGivesTheSameItemsAtEveryByteSplit) {
  auto rt = make_runtime();
  vornek::llm::testing::expect_same_items_wherever_cut<OpenAiSseStream>(*rt, kOpenAiSample,
                                                                        kOpenAiItems);
}

TEST(OpenAiSse, Lines) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"carriage return and line feed", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n",
       {"delta=a"}},
      {"two data lines in one piece, no blank line between",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n",
       {"delta=a", "delta=b"}},
      {"comments, event, id and retry lines, empty lines, data without the blank",
       ": keep-alive\n:\nevent: message\nid: 7\nretry: 10\n\n\r\n"
       "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\ndata:\n",
       {}},
      {"blanks around the payload and before the line",
       "  data:   {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}  \n", {"delta=a"}},
      {"[DONE], then a line that still counts",
       "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
       {"finish=stop", "delta=late"}},
      {"empty choices give nothing", "data: {\"choices\":[]}\n", {}},
      {"only the first choice counts",
       "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}},{\"delta\":{\"content\":\"2\"},"
       "\"finish_reason\":\"stop\"}]}\n",
       {"delta=1"}},
      {"reasoning and citations do not reach the stream",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"citations\":[\"u\"]}}]}\n",
       {"(empty)"}},
      {"a line without its line feed waits",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", {}},
      {"a model-only chunk fails, the next line still reads",
       "data: {\"model\":\"x\"}\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: missing field "
        "`choices` at line 1 column 13",
        "delta=a"}},
      {"a choice without delta fails",
       "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: missing field `delta` "
        "at line 1 column 36"}},
      {"trailing characters fail", "data: {\"choices\":[]} x\n",
       {"error: completion error: stream error: failed to parse SSE chunk: trailing characters "
        "at line 1 column 16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_all(c.text), c.items);
  }
}

TEST(OpenAiSse, APayloadThatDoesNotReadIsLoggedWithItsText) {
  const auto logged = vornek::telemetry::testing::lines_logged_during(
      "warn", [] { parse_all("data: {\"model\":\"x\"}\n"); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WARN vornek_llm::providers::sse: failed to parse OpenAI SSE chunk "
                           "error=\"missing field `choices` at line 1 column 13\" "
                           "data=\"{\\\"model\\\":\\\"x\\\"}\""),
            std::string::npos)
      << logged[0];
}

// Arguments spread over fragments are joined per call; the calls ride on the chunk that ends
// generation, and each fragment's own line gives its chunk without them.
TEST(OpenAiSse, ToolCallFragmentsAreJoined) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"by index", kFragmentedCalls,
       {"(empty)", "(empty)", "(empty)", "(empty)", "(empty)",
        R"(finish=tool_calls calls=[call_1 get_weather {"city":"Paris"}; call_2 get_time {"tz":"CET"}])",
        "finish=stop"}},
      {"without index: a named fragment starts a call, others continue the latest",
       data(R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\""}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":1}"}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"g"}}]}}]})") +
           "data: [DONE]\n",
       {"(empty)", "(empty)", "(empty)", R"(finish=stop calls=[a f {"x":1};  g null])"}},
      {"id and name from the first fragment giving them; nameless calls dropped",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"[1"}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"late","function":{"name":"f","arguments":"]"}},{"index":1,"id":"x","function":{"arguments":"{}"}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"later","function":{"name":"h"}}]},"finish_reason":"tool_calls"}]})"),
       {"(empty)", "(empty)", "finish=tool_calls calls=[late f [1]]"}},
      {"a single complete fragment without id",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"stop"}]})"),
       {R"(finish=stop calls=[ f {"a":1}])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_all(c.text), c.items);
  }
}

TEST(OpenAiSse, TheEndOfTheBody) {
  auto rt = make_runtime();
  struct Case {
    const char* label;
    std::vector<PieceSource::Piece> pieces;
    std::vector<std::string> items;
  };
  const std::string a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
  const std::string call =
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})");
  const Case cases[] = {
      {"a last line without its line feed is dropped",
       {{a + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"}}, {"delta=a"}},
      {"the bytes of a character cut by the end go with it",
       {{a + "data: {\"choices\":[{\"delta\":{\"content\":\"\xE2\x82"}}, {"delta=a"}},
      {"calls still gathered come in one last chunk", {{call}}, {"(empty)", "calls=[c f {}]"}},
      {"a transport failure is an item, then the stream goes on to the end",
       {{a}, {"connection reset", true}, {a}},
       {"delta=a", "error: completion error: stream error: connection reset", "delta=a"}},
      {"an empty body", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(value_of(*rt, read_stream(c.pieces)), c.items);
  }
}

// A character split between pieces arrives whole, at every inner byte and for every length.
TEST(OpenAiSse, CharactersSplitBetweenPiecesArriveWhole) {
  auto rt = make_runtime();
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"<" + ch + ">\"}}]}\n";
    const std::size_t at = line.find(ch);
    for (std::size_t inner = 1; inner < ch.size(); ++inner) {
      SCOPED_TRACE(inner);
      EXPECT_EQ(value_of(*rt, read_stream({{line.substr(0, at + inner)},
                                           {line.substr(at + inner)}})),
                std::vector<std::string>{"delta=<" + ch + ">"});
    }
  }
}

}  // namespace openai_sse_test
