/*
 * Checks how a failed HTTP answer from a model provider becomes an LlmError. The first tests take
 * the helpers one at a time: the retry delay and request id come from the headers, a message comes
 * from the error body, and a short tail is put together from such pieces. The later tests pass
 * whole responses through from_response and from_status, where the results meet in one
 * ProviderHttpDetails and in the error's message text. Tables of rows are local to their tests and
 * no state is shared, so the tests can run in any order.
 */
#include "llm/provider_http_details.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/error_body.hpp"
#include "llm/llm_error.hpp"

namespace provider_http_details_test {

using vornek::llm::LlmError;
using vornek::llm::ProviderErrorBody;
using vornek::llm::ProviderHttpDetails;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The ceiling for delays that do not fit. 18446744073709552 seconds is 18446744073709552000 ms,
// 385 more than this value, so the result is held here instead of wrapping round to a tiny delay.
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The header holds decimal seconds and the result is whole milliseconds, cut toward zero: "0.0015"
// is 1.5 ms and gives 1. The whole value has to be a number, so a blank on either side or an HTTP
// date gives no delay. A finite but huge value such as 1e300 saturates, while 1e400 overflows a
// double to infinity and is refused like "inf".
TEST(ProviderHttpDetails, RetryAfter) {
  struct Case {
    const char* label;
    Headers headers;
    // No value means there is no usable delay, which differs from 0, a valid delay that "0", "-0"
    // and "1e-400" all give.
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"whole seconds", {{"retry-after", "2"}}, 2000},
      {"a fraction", {{"Retry-After", "1.5"}}, 1500},
      {"upper case name", {{"RETRY-AFTER", "3"}}, 3000},
      {"zero", {{"retry-after", "0"}}, 0},
      {"negative zero", {{"retry-after", "-0"}}, 0},
      {"plus sign", {{"retry-after", "+4"}}, 4000},
      {"no leading digit", {{"retry-after", ".25"}}, 250},
      {"no digit after the point", {{"retry-after", "7."}}, 7000},
      {"exponent", {{"retry-after", "1.5e1"}}, 15000},
      {"truncated toward zero", {{"retry-after", "0.0015"}}, 1},
      {"tiny value rounds to zero", {{"retry-after", "1e-400"}}, 0},
      {"saturates", {{"retry-after", "1e300"}}, kMaxU64},
      {"just past the u64 range", {{"retry-after", "18446744073709552"}}, kMaxU64},
      {"negative", {{"retry-after", "-1"}}, std::nullopt},
      {"infinity", {{"retry-after", "inf"}}, std::nullopt},
      {"infinity spelled out", {{"retry-after", "Infinity"}}, std::nullopt},
      {"overflowing to infinity", {{"retry-after", "1e400"}}, std::nullopt},
      {"not a number", {{"retry-after", "NaN"}}, std::nullopt},
      {"leading blank", {{"retry-after", " 2"}}, std::nullopt},
      {"trailing blank", {{"retry-after", "2 "}}, std::nullopt},
      {"HTTP date", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {"hexadecimal", {{"retry-after", "0x10"}}, std::nullopt},
      {"two signs", {{"retry-after", "+-1"}}, std::nullopt},
      {"sign alone", {{"retry-after", "+"}}, std::nullopt},
      {"empty", {{"retry-after", ""}}, std::nullopt},
      {"only the first header is read", {{"retry-after", "x"}, {"Retry-After", "5"}}, std::nullopt},
      {"first of two valid", {{"retry-after", "3"}, {"retry-after", "5"}}, 3000},
      {"other headers first", {{"content-type", "text/plain"}, {"retry-after", "1"}}, 1000},
      {"a longer name is another header", {{"retry-after-ms", "5"}}, std::nullopt},
      {"a shorter name is another header", {{"retry-afte", "5"}}, std::nullopt},
      {"no headers", {}, std::nullopt},
  };
  // The first header whose name matches decides, even when its value is bad: with "x" followed by
  // "5" the result is empty, because the search does not go on to the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vornek::llm::parse_retry_after_ms(c.headers), c.ms);
  }
}

// The name decides before the position does: x-fal-request-id wins over x-request-id, which wins
// over request-id, wherever they stand in the list. Position counts only between headers of the
// same name, where the first is taken.
TEST(ProviderHttpDetails, RequestId) {
  struct Case {
    const char* label;
    Headers headers;
    // An empty string is a found id and stops the search, so an empty x-request-id hides a filled
    // request-id. Only a missing header gives no value.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"x-request-id beats request-id", {{"request-id", "a"}, {"X-Request-Id", "b"}}, "b"},
      {"x-fal-request-id beats both",
       {{"request-id", "a"}, {"X-Request-Id", "b"}, {"x-fal-request-id", "z"}},
       "z"},
      {"request-id alone", {{"Request-ID", "a"}}, "a"},
      {"first of two in the winning pass", {{"x-request-id", "b1"}, {"x-request-id", "b2"}}, "b1"},
      {"an empty value is still found", {{"x-request-id", ""}, {"request-id", "a"}}, ""},
      {"a longer name does not match",
       {{"x-request-ids", "q"}, {"my-request-id", "r"}},
       std::nullopt},
      {"none", {{"content-type", "application/json"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vornek::llm::extract_request_id(c.headers), c.id);
  }
}

// In an object, detail is tried first, then message, then error, which may be a text or an object
// with its own message. Null passes the turn on, but a detail of the wrong type or a repeated key
// voids the whole body, even with a good message beside it. The array form lists error before
// message yet keeps the same precedence, so [null,"e","m"] gives "m".
TEST(ProviderHttpDetails, BodyMessage) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"detail":"bad","message":"m"})", "bad"},
      {R"({"error":{"message":"quota"}})", "quota"},
      {R"({"error":"nope"})", "nope"},
      {R"({"message":"m"})", "m"},
      {R"({"message":"m","error":"e"})", "m"},
      {R"({"detail":null,"message":"m"})", "m"},
      {R"({"detail":"","message":"m"})", ""},
      {" \t\r\n{\"message\":\"m\"}\n ", "m"},
      {R"({"type":"x","error":{"type":"y","message":"deep"},"extra":[1,{"a":null}]})", "deep"},
      {R"({"detail":[{"msg":"x"}],"message":"m"})", std::nullopt},
      {R"({"message":7})", std::nullopt},
      {R"({"detail":"a","detail":"b"})", std::nullopt},
      {R"({"error":"x","error":"y"})", std::nullopt},
      {R"({"message":"m"}x)", std::nullopt},
      {R"({"error":{"message":7}})", std::nullopt},
      {R"({"error":{"code":1}})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"Detail":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      // The array form: detail, error, message.
      {R"(["d","e","m"])", "d"},
      {R"([null,"e","m"])", "m"},
      {R"([null,"e",null])", "e"},
      {R"([null,{"message":"q"},null])", "q"},
      {R"([1,2])", std::nullopt},
      {R"([null,null])", std::nullopt},
      {R"(["a","b","c","d"])", std::nullopt},
      {"plain words", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no label, so the body itself names the failing row.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ProviderErrorBody::message(c.body), c.message);
  }
}

// The limit counts UTF-8 characters, not bytes: 2 characters of "h\xC3\xA9llo" are 3 bytes. A
// limit past the end returns the whole text.
TEST(ProviderHttpDetails, FirstChars) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string prefix;
  };
  // The emoji literal is split before "ab" because a hex escape takes in each hex digit that
  // follows, and a and b are hex digits.
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80"
       "ab",
       1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vornek::llm::first_chars(c.text, c.limit), c.prefix);
  }
}

// A detail replaces the body in the tail; without one, the first 200 characters of the body stand
// in. The request id follows in brackets when there is one.
TEST(ProviderHttpDetails, Tail) {
  const std::string body(300, 'b');
  EXPECT_EQ(vornek::llm::format_provider_http_tail(std::nullopt, body, "req-1"),
            std::string(200, 'b') + " (request-id=req-1)");
  EXPECT_EQ(vornek::llm::format_provider_http_tail("quota", body, std::nullopt), "quota");
  EXPECT_EQ(vornek::llm::format_provider_http_tail("quota", body, "r"), "quota (request-id=r)");
  // With nothing to report the tail is empty, not a placeholder.
  EXPECT_EQ(vornek::llm::format_provider_http_tail(std::nullopt, "", std::nullopt), "");
}

// The result refers to the object behind the error's details pointer and is not a copy, so callers
// keep the error in a named local while they use it.
const ProviderHttpDetails& details_of(const LlmError& error) {
  const auto* http = error.get<LlmError::ProviderHttp>();
  EXPECT_NE(http, nullptr);
  return *http->details;
}

TEST(ProviderHttpDetails, FromResponse) {
  const Headers headers = {{"X-Request-Id", "r1"}, {"Retry-After", "3"}};
  const LlmError error =
      ProviderHttpDetails::from_response("openai", "https://api.example.test/v1/chat/completions",
                                         500, headers, R"({"error":{"message":"overloaded"}})");
  // The raw body is kept in full although the detail was already taken out of it.
  EXPECT_EQ(details_of(error),
            (ProviderHttpDetails{.provider = "openai",
                                 .status = 500,
                                 .endpoint = "https://api.example.test/v1/chat/completions",
                                 .request_id = "r1",
                                 .detail = "overloaded",
                                 .raw_body = R"({"error":{"message":"overloaded"}})",
                                 .retry_after_ms = 3000}));
  EXPECT_EQ(error.message(),
            "openai HTTP 500 at https://api.example.test/v1/chat/completions: overloaded "
            "(request-id=r1)");
  // The delay can also be read from the error itself, without going through the details.
  EXPECT_EQ(error.retry_after_ms(), 3000u);
}

TEST(ProviderHttpDetails, FromResponseWithoutDetail) {
  const LlmError empty =
      ProviderHttpDetails::from_response("groq", "https://g.test/v1", 503, {}, "");
  // The colon and blank are written before the tail whether or not it has text, so an empty body
  // leaves them at the end.
  EXPECT_EQ(empty.message(), "groq HTTP 503 at https://g.test/v1: ");
  EXPECT_EQ(details_of(empty).detail, std::nullopt);
  EXPECT_EQ(details_of(empty).request_id, std::nullopt);
  EXPECT_EQ(details_of(empty).retry_after_ms, std::nullopt);

  // Invalid UTF-8 is replaced before the body is read or kept.
  const LlmError invalid =
      ProviderHttpDetails::from_response("groq", "e", 502, {}, "\xFF{\"detail\":\"x\"}");
  // The stray byte becomes the three bytes of U+FFFD. Standing before the brace, it also stops the
  // body from being JSON, so there is no detail and the message falls back to the raw text.
  EXPECT_EQ(details_of(invalid).raw_body, "\xEF\xBF\xBD{\"detail\":\"x\"}");
  EXPECT_EQ(details_of(invalid).detail, std::nullopt);
  EXPECT_EQ(invalid.message(), "groq HTTP 502 at e: \xEF\xBF\xBD{\"detail\":\"x\"}");

  // Here the cut-off character sits inside a JSON string. Only its lone byte is replaced and the
  // closing quote survives, so the body still parses.
  const LlmError replaced =
      ProviderHttpDetails::from_response("groq", "e", 400, {}, "{\"message\":\"caf\xC3\"}");
  EXPECT_EQ(details_of(replaced).detail, "caf\xEF\xBF\xBD");
}

// At most 4096 bytes are kept, and the cut moves back to the start of a character it would split.
// The note counts the bytes dropped and comes on top of the limit: 4095 letters and a 2-byte
// character keep 4095 and drop 2.
TEST(ProviderHttpDetails, RawBodyTruncation) {
  struct Case {
    const char* label;
    std::string body;
    std::string raw_body;
  };
  // These lengths put the character after them on the boundary: after 4094 bytes a 2-byte
  // character ends exactly at 4096, while a 3-byte one crosses it.
  const std::string ascii_4094(4094, 'a');
  const std::string ascii_4095(4095, 'a');
  const Case cases[] = {
      {"6000 ASCII bytes", std::string(6000, 'a'),
       std::string(4096, 'a') + " ... [truncated 1904 bytes]"},
      {"exactly 4096 bytes is kept whole", std::string(4096, 'a'), std::string(4096, 'a')},
      {"byte 4096 inside a 2-byte character", ascii_4095 + "\xC3\xA9",
       ascii_4095 + " ... [truncated 2 bytes]"},
      {"byte 4096 inside a 3-byte character", ascii_4094 + "\xE2\x82\xAC" + "tail",
       ascii_4094 + " ... [truncated 7 bytes]"},
      {"a character ending at byte 4096 is kept", ascii_4094 + "\xC3\xA9" + "x",
       ascii_4094 + "\xC3\xA9 ... [truncated 1 bytes]"},
      // Counted on the repaired text: each bad byte became three bytes.
      {"replacement characters", std::string(2000, '\xFF'),
       [] {
         // 2000 bad bytes become 6000 bytes. 1365 whole characters fill 4095 of the 4096 allowed,
         // which leaves 6000 - 4095 = 1905 dropped.
         std::string kept;
         for (int i = 0; i < 1365; ++i) kept += "\xEF\xBF\xBD";
         return kept + " ... [truncated 1905 bytes]";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LlmError error = ProviderHttpDetails::from_response("p", "e", 500, {}, c.body);
    EXPECT_EQ(details_of(error).raw_body, c.raw_body);
  }
}

// For a status known without a body: the headers are still read, but detail stays unset and
// raw_body empty.
TEST(ProviderHttpDetails, FromStatus) {
  const Headers headers = {{"retry-after", "1.5"}, {"request-id", "q"}};
  const LlmError error =
      ProviderHttpDetails::from_status("anthropic", "https://a.test/v1/messages", 529, headers);
  EXPECT_EQ(details_of(error), (ProviderHttpDetails{.provider = "anthropic",
                                                    .status = 529,
                                                    .endpoint = "https://a.test/v1/messages",
                                                    .request_id = "q",
                                                    .detail = std::nullopt,
                                                    .raw_body = "",
                                                    .retry_after_ms = 1500}));
  // The two blanks are expected: one ends the fixed part, the other opens the request id, with no
  // text between them.
  EXPECT_EQ(error.message(), "anthropic HTTP 529 at https://a.test/v1/messages:  (request-id=q)");
  EXPECT_TRUE(error.is_transient());
}

}  // namespace provider_http_details_test
