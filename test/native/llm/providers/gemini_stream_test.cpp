// The Gemini event stream: the lines the parser takes and skips, what an event yields, and the
// stream over a body cut anywhere (inside a character, between CR and LF), broken by a
// transport failure, or ending without a line feed.
#include "llm/providers/gemini_stream.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "fake_transport.hpp"
#include "stream_items.hpp"

namespace gemini_stream_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::PieceSource;
using vornek::llm::testing::show;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::telemetry::testing::lines_logged_during;

// Every item the parser gives for `text`, fed at once, and what stays buffered.
struct Parsed {
  std::vector<std::string> items;
  bool rest_buffered = false;
};
Parsed parse_all(std::string_view text) {
  sse::SseText buffer;
  buffer.append_target() += text;
  Parsed out;
  while (auto item = gemini::parse_sse_chunk(buffer)) out.items.push_back(show(*item));
  out.rest_buffered = !buffer.empty();
  return out;
}

constexpr auto read_stream = &vornek::llm::testing::read_stream<GeminiSseStream>;

std::vector<std::string> read_all(vornek::runtime::Runtime& runtime,
                                  std::vector<PieceSource::Piece> pieces) {
  return value_of(runtime, read_stream(std::move(pieces)));
}

// One event carrying the first candidate's `parts` (a JSON array) and what else is given.
std::string event(const std::string& parts, const std::string& more = "",
                  const std::string& end = "\n") {
  return R"(data: {"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + more +
         "}]}" + end;
}

TEST(GeminiSse, ParseChunk) {
  struct Row {
    const char* label;
    std::string text;
    std::vector<std::string> items;
  };
  const Row rows[] = {
      {"two events, each ending in a line feed",
       event(R"([{"text":"H"}])") + event(R"([{"text":"L"}])"),
       {"delta=H", "delta=L"}},
      {"CRLF line ends and blank lines",
       event(R"([{"text":"H"}])", "", "\r\n\r\n") + event(R"([{"text":"L"}])", "", "\r\n\r\n"),
       {"delta=H", "delta=L"}},
      {"the texts of all parts join, thoughts included",
       event(R"([{"text":"A"},{"text":"B"},{"text":"T","thought":true},{"thought":true}])"),
       {"delta=ABT"}},
      {"calls named by their position in the event; no args is null",
       event(R"([{"text":"x"},{"functionCall":{"name":"f","args":{"a":1}}},)"
             R"({"functionCall":{"name":"g"}}])") +
           event(R"([{"functionCall":{"name":"h","args":"s"}}])"),
       {R"(delta=x calls=[gemini_call_1 f {"a":1}; gemini_call_2 g null])",
        R"(calls=[gemini_call_0 h "s"])"}},
      {"the finish reason as sent; signatures, grounding and usage are dropped",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"z","thoughtSignature":"S"}]},)"
       R"("finishReason":"STOP","groundingMetadata":{"groundingChunks":[{"web":{"uri":"u"}}]}}],)"
       R"("usageMetadata":{"promptTokenCount":1},"modelVersion":"m"})"
       "\n",
       {"delta=z finish=STOP"}},
      {"a candidate without content gives an empty chunk",
       "data: {\"candidates\":[{}]}\n",
       {"(empty)"}},
      {"only the first candidate counts",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"1"}]}},{"content":{"parts":[{"text":"2"}]}}]})"
       "\n",
       {"delta=1"}},
      {"usage-only events, empty candidates and candidates null yield nothing",
       "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\ndata: {\"candidates\":[]}\n"
       "data: {\"candidates\":null}\n",
       {}},
      {"[DONE] gives the finish reason stop", "data: [DONE]\n", {"finish=stop"}},
      {"the blank after the colon is required", "data:[DONE]\ndata:" + event("[]").substr(6), {}},
      {"comments, other fields and empty data are skipped",
       ": keep-alive\nevent: message\nid: 7\nretry: 10\ndata: \ndata:\n\n",
       {}},
      {"white space around the line and the payload is trimmed",
       "  \tdata:   [DONE] \t\r\n" + std::string(" ") + event(R"([{"text":" k "}])", "", " \r\n"),
       {"finish=stop", "delta= k "}},
      {"an event that does not read is one error, and the next still yields",
       "data: {\"candidates\":[1]}\ndata: nope\n" + event(R"([{"text":"after"}])"),
       {"error: completion error: stream error: failed to parse Gemini SSE chunk: invalid type: "
        "integer `1`, expected struct GeminiCandidate at line 1 column 16",
        "error: completion error: stream error: failed to parse Gemini SSE chunk: expected ident "
        "at line 1 column 2",
        "delta=after"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Parsed parsed = parse_all(row.text);
    EXPECT_EQ(parsed.items, row.items);
    EXPECT_FALSE(parsed.rest_buffered);
  }
}

TEST(GeminiSse, UnreadableEventWarns) {
  Parsed parsed;
  const auto logged = lines_logged_during(
      "warn", [&] { parsed = parse_all("data: {\"candidates\":true}\n"); });
  ASSERT_EQ(parsed.items.size(), 1u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("  WARN vornek_llm::providers::gemini: failed to parse Gemini SSE chunk "
                           "error=\"invalid type: boolean `true`, expected a sequence at line 1 "
                           "column 18\" data=\"{\\\"candidates\\\":true}\""),
            std::string::npos)
      << logged[0];
}

TEST(GeminiSse, LineWithoutLineFeedWaits) {
  sse::SseText buffer;
  buffer.append_target() += event(R"([{"text":"a"}])", "", "");
  EXPECT_FALSE(gemini::parse_sse_chunk(buffer));
  EXPECT_FALSE(buffer.empty());
  buffer.append_target() += "\r";
  EXPECT_FALSE(gemini::parse_sse_chunk(buffer));
  buffer.append_target() += "\n";
  auto item = gemini::parse_sse_chunk(buffer);
  ASSERT_TRUE(item);
  EXPECT_EQ(show(*item), "delta=a");
  EXPECT_TRUE(buffer.empty());
}

// A Gemini stream with CRLF line ends and characters of 2, 3 and 4 bytes.
const std::string kSample = event(R"([{"text":"H\u00e9"}])", "", "\r\n\r\n") +
                            event(R"([{"text":"llo \u20ac"},{"text":" 😀"}])", "", "\r\n\r\n") +
                            event(R"([{"text":"é€"}])", R"(,"finishReason":"STOP")", "\r\n\r\n") +
                            "data: {\"usageMetadata\":{\"totalTokenCount\":9}}\r\n\r\n";
const std::vector<std::string> kSampleItems = {"delta=Hé", "delta=llo € 😀", "delta=é€ finish=STOP"};

TEST(GeminiSse, SameItemsWhereverTheBodyIsCut) {
  auto runtime = make_runtime(1);
  // Every cut into two pieces: inside characters, inside "data: ", between CR and LF.
  vornek::llm::testing::expect_same_items_wherever_cut<GeminiSseStream>(*runtime, kSample,
                                                                        kSampleItems);
}

TEST(GeminiSse, StreamEnds) {
  struct Row {
    const char* label;
    std::vector<PieceSource::Piece> pieces;
    std::vector<std::string> items;
  };
  const Row rows[] = {
      {"empty body", {}, {}},
      {"a transport failure is one error item; the stream reads on",
       {{event(R"([{"text":"one"}])")}, {"connection reset", true}, {event(R"([{"text":"two"}])")}},
       {"delta=one", "error: completion error: stream error: connection reset", "delta=two"}},
      {"a last line without a line feed is dropped",
       {{event(R"([{"text":"one"}])")}, {event(R"([{"text":"two"}])", "", "")}},
       {"delta=one"}},
      {"so are the bytes of a character cut off at the end",
       {{event(R"([{"text":"one"}])") + "\xe2\x82"}},
       {"delta=one"}},
      {"bytes that are not UTF-8 are replaced",
       {{"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff"}, {"b\"}]}}]}\n"}},
       {"delta=a\xef\xbf\xbd"
        "b"}},
  };
  auto runtime = make_runtime(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(read_all(*runtime, row.pieces), row.items);
  }
}

}  // namespace

}  // namespace gemini_stream_test
