/*
 * Checks the JSON helpers used around HTTP exchanges: setting a JSON body on a request, reading a
 * reply that must hold exactly one value, and decoding a status reply. Failures are compared by
 * kind and by full message, including the line and column.
 */
#include "llm/http/json_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

#include "llm/http/http_request.hpp"
#include "llm/llm_error.hpp"
#include "llm/wire/fal.hpp"

namespace json_helpers_test {

using vornek::llm::HttpHeaders;
using vornek::llm::HttpRequest;
using vornek::llm::LlmError;
using vornek::llm::parse_json_value;
using Json = nlohmann::json;

// Views the text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(JsonBody, IsTheCompactTextAndAppendsItsContentType) {
  HttpRequest request;
  request.headers = {{"Content-Type", "text/plain"}};
  auto once = std::move(request).with_json_body(Json{{"b", {1, 2.5, nullptr}}, {"a", "x y"}});
  ASSERT_TRUE(once.has_value());
  // Setting a body a second time replaces the first one, but adds another Content-Type header and
  // keeps those already there, hence the three entries below.
  auto twice = std::move(*once).with_json_body(Json{{"n", 1}});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->body, R"({"n":1})");
  const HttpHeaders expected = {{"Content-Type", "text/plain"},
                                {"Content-Type", "application/json"},
                                {"Content-Type", "application/json"}};
  EXPECT_EQ(twice->headers, expected);
  // nlohmann::json keeps object keys sorted, so "a" is written before "b" although it was given
  // last.
  auto nested = HttpRequest{}.with_json_body(Json{{"b", {1, 2.5, nullptr}}, {"a", "x y"}});
  EXPECT_EQ(nested->body, R"({"a":"x y","b":[1,2.5,null]})");
}

TEST(ParseJsonValue, TakesOneValueWithTrailingBlanksOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* expected;  // the value's compact text, or "!" and the error's message
  };
  // Columns count from 1 and name the offending character: in {"a":1} x the value takes 7 columns,
  // the blank is the 8th and x the 9th. A form feed is not JSON white space, so it counts as
  // trailing text.
  const Case cases[] = {
      {"blanks after", "{\"a\": [1, true]} \n\t\r ", R"({"a":[1,true]})"},
      {"a bare number", "42", "42"},
      {"text after", "{\"a\":1} x", "!serialization error: trailing characters at line 1 column 9"},
      {"second value", "[1]\n[2]", "!serialization error: trailing characters at line 2 column 1"},
      {"a form feed after", "1\f", "!serialization error: trailing characters at line 1 column 2"},
      {"empty", "", "!serialization error: EOF while parsing a value at line 1 column 0"},
      {"cut off", "{\"a\":", "!serialization error: EOF while parsing a value at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_value(bytes(c.text));
    const std::string got = value ? value->dump() : "!" + value.error().message();
    EXPECT_EQ(got, c.expected);
    if (!value) {
      EXPECT_EQ(value.error().kind(), LlmError::Kind::Serialization);
    }
  }
}

TEST(FalStatusReply, ReadsWithoutQueuePositionWhenNullOrAbsent) {
  for (std::string_view body :
       {R"({"status":"IN_PROGRESS","queue_position":null})", R"({"status":"IN_PROGRESS"})"}) {
    auto status = vornek::llm::wire::FalStatusResponse::from_slice(body);
    ASSERT_TRUE(status.has_value()) << body;
    EXPECT_EQ(status->queue_position, std::nullopt);
  }
  // The object is 20 characters long, and the missing field is reported at its closing brace,
  // hence column 20.
  auto missing = vornek::llm::wire::FalStatusResponse::from_slice(R"({"queue_position":1})");
  ASSERT_FALSE(missing.has_value());
  const LlmError error = vornek::llm::serialization_error(missing.error());
  EXPECT_EQ(error.kind(), LlmError::Kind::Serialization);
  EXPECT_EQ(error.message(), "serialization error: missing field `status` at line 1 column 20");
}

}  // namespace json_helpers_test
