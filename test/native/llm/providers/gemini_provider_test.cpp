// The Gemini provider with a scripted transport: construction and keys, the request of each
// call, the reading of replies, and what failing statuses and unreadable replies become.
#include "llm/providers/gemini.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scoped_env.hpp"
#include "codec/text_writer.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "provider_calls.hpp"
#include "scripted_transport.hpp"

namespace gemini_provider_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::complete_with;
using vornek::llm::testing::expect_failures;
using vornek::llm::testing::failing;
using vornek::llm::testing::FailingReply;
using vornek::llm::testing::hello;
using vornek::llm::testing::ScopedEnv;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedReply;
using vornek::llm::testing::stream_failure;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// The default options hold a key, so most tests do not depend on the environment. The check is an
// EXPECT because the fatal ASSERT form returns without a value and so cannot be used in a function
// that returns one.
std::shared_ptr<GeminiProvider> gemini(std::shared_ptr<HttpClient> transport,
                                       ProviderOptions options = {.api_key = "g-key"}) {
  auto made = GeminiProvider::create(std::move(options), std::move(transport));
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

// Taken from the library's constant so that the expected URLs follow it; the construction test
// compares the default base URL with its literal text.
const std::string kBase = std::string(vendor_endpoints::kGemini);

TEST(GeminiProvider, ConstructionAndKeys) {
  // The creation below must find no key at all. A GEMINI_API_KEY set on the machine running the
  // test would otherwise make it succeed, since the environment is the fallback for a missing
  // option.
  ScopedEnv env("GEMINI_API_KEY", nullptr);
  const std::string missing =
      "authentication failed: no API key for gemini: set the GEMINI_API_KEY environment "
      "variable or pass api_key in options";
  // An absent key and an empty one are treated alike: both fall back to the environment, and with
  // nothing there both give the same error.
  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto none = GeminiProvider::create({.api_key = key}, scripted());
    // Fatal on purpose of the next lines: error() is read only once creation is known to have
    // failed.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), LlmError::Kind::Auth);
    EXPECT_EQ(none.error().message(), missing);
  }

  // The test looks at the request and not at the answer, so a failing status is enough. This
  // transport is shared by two providers below, and its record covers both.
  auto transport = scripted(ScriptedReply{.status = 503});
  auto defaults = gemini(transport);
  EXPECT_EQ(defaults->model_id(), "gemini-2.5-flash");
  EXPECT_EQ(defaults->base_url(), "https://generativelanguage.googleapis.com/v1beta");
  // Compares pointers: the provider keeps the very transport it was given.
  EXPECT_EQ(defaults->http_client(), transport);
  EXPECT_EQ(defaults->shared_setting(), nullptr);
  EXPECT_EQ(defaults->optional_accessor(), nullptr);
  // Without a transport the provider builds its own.
  EXPECT_NE(gemini(nullptr)->http_client(), nullptr);

  // From here on the variable has a value. The provider made next passes an empty api_key, so the
  // key it sends must come from the environment.
  ScopedEnv set("GEMINI_API_KEY", "from-env");
  auto from_env = gemini(transport, {.api_key = "", .model = "A", .base_url = "http://h/v/"});
  EXPECT_EQ(from_env->model_id(), "A");
  EXPECT_EQ(from_env->base_url(), "http://h/v/");
  (void)complete_with(*from_env);
  const auto requests = transport->requests();
  // Two providers were built over this transport but only one call was made. A count of 1 shows
  // that construction sends nothing and that the 503 was not tried again.
  ASSERT_EQ(requests.size(), 1u);
  // The base URL is used as given: its slash is not trimmed.
  EXPECT_EQ(requests[0].url, "http://h/v//models/A:generateContent");
  // Only the first header is compared, which also fixes the key's place at the head of the list.
  EXPECT_EQ(requests[0].headers.front(),
            (std::pair<std::string, std::string>{"x-goog-api-key", "from-env"}));
}

// The model in the URL is the request's if it has one, else that of the options, else
// gemini-2.5-flash. A streamed call changes the method name after the colon and adds alt=sse; body
// and headers must stay the same.
TEST(GeminiProvider, RequestsOnTheWire) {
  struct Row {
    const char* label;
    ProviderOptions options;
    // The model named by the single request, apart from the one in the provider's options. Without
    // a value the request names none.
    std::optional<std::string> model;
    bool stream;
    std::string url;
  };
  const Row rows[] = {
      {"default model and base URL",
       {.api_key = "g-key"},
       std::nullopt,
       false,
       kBase + "/models/gemini-2.5-flash:generateContent"},
      {"the options' model",
       {.api_key = "g-key", .model = "A"},
       std::nullopt,
       false,
       kBase + "/models/A:generateContent"},
      {"the request's model wins",
       {.api_key = "g-key", .model = "A"},
       "B",
       false,
       kBase + "/models/B:generateContent"},
      {"streamed",
       {.api_key = "g-key", .model = "A"},
       std::nullopt,
       true,
       kBase + "/models/A:streamGenerateContent?alt=sse"},
      {"streamed with the request's model",
       {.api_key = "g-key", .base_url = "http://127.0.0.1:9"},
       "B",
       true,
       "http://127.0.0.1:9/models/B:streamGenerateContent?alt=sse"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The 503 ends a plain and a streamed call alike, so no reply has to be made up for either.
    // The results are discarded below because only the recorded request matters.
    auto transport = scripted(ScriptedReply{.status = 503});
    auto model = gemini(transport, row.options);
    ModelRequest request = hello(row.model);
    // 0.5 is exact in binary, so it is written as 0.5 even after widening from float, unlike a
    // value such as 0.7.
    request.temperature = 0.5f;
    auto runtime = make_runtime();
    if (row.stream)
      (void)value_of(*runtime, model->stream(request));
    else
      (void)value_of(*runtime, model->complete(request));
    // Read after the call has finished on the runtime. The count of 1 again rules out a second
    // attempt after the 503.
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::Post);
    EXPECT_EQ(requests[0].url, row.url);
    // The key may travel in the header only. In the URL it would also end up in error texts, since
    // those of failing statuses quote the URL.
    EXPECT_EQ(requests[0].url.find("g-key"), std::string::npos);
    const HttpHeaders headers = {{"x-goog-api-key", "g-key"}, {"Content-Type", "application/json"}};
    // The whole list is compared, so an additional header or another order fails as well.
    EXPECT_EQ(requests[0].headers, headers);
    // The alt=sse of a streamed call is part of the URL text, so the separate list of query
    // parameters stays empty for both kinds of call.
    EXPECT_TRUE(requests[0].query_params.empty());
    // The same body for both calls; the model travels only in the URL.
    EXPECT_EQ(requests[0].body, R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"}],)"
                                R"("generationConfig":{"temperature":0.5}})");
    // A model named by a request does not change the provider. In the third row the URL has B
    // while model_id() is still A, and in the last row it is still the default.
    EXPECT_EQ(model->model_id(), row.options.model.value_or("gemini-2.5-flash"));
  }
}

// Each row gives a reply body and the complete response read from it. The cost stands apart
// because it is a computed floating-point number and cannot be compared exactly like the other
// fields.
TEST(GeminiProvider, Replies) {
  struct Row {
    const char* label;
    std::string body;
    ModelResponse expected;  // its cost is compared apart
    std::optional<double> cost;
  };
  // The tail that closes the candidate, the list and the reply. It begins with a comma, so it has
  // to follow directly after the closed "content" object.
  const std::string stop = R"(,"finishReason":"STOP"}],"modelVersion":"gemini-x"})";
  // Wraps a list of parts into a full reply; the single brace added after the list closes
  // "content". Rows that need another finish reason, model version or grounding write out their
  // whole body.
  auto parts = [&](const std::string& list) {
    return R"({"candidates":[{"content":{"role":"model","parts":)" + list + "}" + stop;
  };
  // Every web citation of a reply carries the full list of search queries, as the reply does not
  // say which query found which page.
  const JsonValue queries = {{"web_search_queries", JsonValue::array({"Q"})}};
  // A call's id holds its index among all parts: after an inlineData part at 0, calls at 1 and 2
  // become gemini_call_1 and gemini_call_2. Thought texts go to the reasoning, not the content,
  // and the last signature on a thought part wins. For cost, 1000 prompt tokens at 0.15 per
  // million give 0.00015 and 500 completion tokens at 0.60 give 0.0003, together 0.00045. A
  // missing total stays 0, even with 7 prompt tokens.
  const Row rows[] = {
      {"texts around a call join; the call is named by its position",
       parts(R"([{"text":"A"},{"functionCall":{"name":"F","args":{"x":1}}},{"text":"B"}])"),
       ModelResponse{.content = "AB",
                     .tool_calls = {{"gemini_call_1", "F", JsonValue{{"x", 1}}}},
                     .model = "gemini-x",
                     .finish_reason = "STOP",
                     .metadata = {}},
       std::nullopt},
      {"a call without args has null arguments; parts read by nobody still count",
       parts(R"([{"inlineData":{"mimeType":"image/png","data":"x"}},{"functionCall":{"name":"G"}},)"
             R"({"text":"T","functionCall":{"name":"H","args":[1]}}])"),
       ModelResponse{.content = "T",
                     .tool_calls = {{"gemini_call_1", "G", JsonValue(nullptr)},
                                    {"gemini_call_2", "H", JsonValue::array({1})}},
                     .model = "gemini-x",
                     .finish_reason = "STOP",
                     .metadata = {}},
       std::nullopt},
      {"thoughts joined by a line feed with their signature",
       parts(R"([{"text":"T1","thought":true,"thoughtSignature":"S"},{"text":"T2","thought":true},)"
             R"({"text":"X"}])"),
       ModelResponse{.content = "X",
                     .reasoning = ReasoningTrace{.text = "T1\nT2", .signature = "S"},
                     .model = "gemini-x",
                     .finish_reason = "STOP",
                     .metadata = {}},
       std::nullopt},
      {"the last thought signature is kept; an answer part's signature is not",
       parts(R"([{"text":"T1","thought":true,"thoughtSignature":"S1"},)"
             R"({"text":"X","thoughtSignature":"Z"},{"thought":true,"thoughtSignature":"S2"}])"),
       ModelResponse{.content = "X",
                     .reasoning = ReasoningTrace{.text = "T1", .signature = "S2"},
                     .model = "gemini-x",
                     .finish_reason = "STOP",
                     .metadata = {}},
       std::nullopt},
      {"a signature without thought text gives no reasoning",
       parts(R"([{"thought":true,"thoughtSignature":"S"},{"text":"X"}])"),
       ModelResponse{.content = "X", .model = "gemini-x", .finish_reason = "STOP", .metadata = {}},
       std::nullopt},
      {"an empty text is content; only the first candidate counts",
       R"({"candidates":[{"content":{"parts":[{"text":""}]}},{"content":{"parts":[{"text":"2nd"}]}}],)"
       R"("modelVersion":"m"})",
       ModelResponse{.content = "", .model = "m", .metadata = {}}, std::nullopt},
      {"no parts: no content, and no finish reason",
       R"({"candidates":[{"content":{"role":"model"}}],"modelVersion":"m"})",
       ModelResponse{.model = "m", .metadata = {}}, std::nullopt},
      {"web grounding chunks are citations carrying the search queries",
       R"({"candidates":[{"content":{"parts":[{"text":"A"}]},"groundingMetadata":{)"
       R"("webSearchQueries":["Q"],"groundingChunks":[{"web":{"uri":"https://a","title":"TA"}},)"
       R"({"retrievedContext":{"uri":"x"}},{"web":{"uri":"https://b"}}]}}],"modelVersion":"m"})",
       ModelResponse{.content = "A",
                     .citations = {{.url = "https://a", .title = "TA", .metadata = queries},
                                   {.url = "https://b", .metadata = queries}},
                     .model = "m",
                     .metadata = {}},
       std::nullopt},
      {"grounding without queries gives an empty list",
       R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"uri":"u"}}]}}],)"
       R"("modelVersion":"m"})",
       ModelResponse{
           .citations = {{.url = "u",
                          .metadata = JsonValue{{"web_search_queries", JsonValue::array()}}}},
           .model = "m",
           .metadata = {}},
       std::nullopt},
      {"usage priced under the reply's model",
       R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"modelVersion":"gemini-2.5-flash",)"
       R"("usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500}})",
       ModelResponse{
           .usage =
               TokenUsage{.prompt_tokens = 1000, .completion_tokens = 500, .total_tokens = 1500},
           .model = "gemini-2.5-flash",
           .finish_reason = "MAX_TOKENS",
           .metadata = {}},
       0.00045},
      {"missing counts are 0 and the total is not computed",
       R"({"candidates":[{}],"modelVersion":"gemini-2.5-flash","usageMetadata":{"promptTokenCount":7}})",
       ModelResponse{
           .usage = TokenUsage{.prompt_tokens = 7}, .model = "gemini-2.5-flash", .metadata = {}},
       7 * 0.15 / 1e6},
      {"no model version: \"gemini\", which has no price",
       R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})",
       ModelResponse{.usage = TokenUsage{.prompt_tokens = 1, .completion_tokens = 2},
                     .model = "gemini",
                     .metadata = {}},
       std::nullopt},
      {"no usage, no cost even when priced",
       R"({"candidates":[{}],"modelVersion":"gemini-2.5-flash"})",
       ModelResponse{.model = "gemini-2.5-flash", .metadata = {}}, std::nullopt},
      {"the array form: candidates, usage, model version",
       R"([[{"content":{"parts":[{"text":"hi"}]}}],[3,4,7],"gemini-2.5-pro"])",
       ModelResponse{
           .content = "hi",
           .usage = TokenUsage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7},
           .model = "gemini-2.5-pro",
           .metadata = {}},
       3 * 1.25 / 1e6 + 4 * 10.0 / 1e6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The provider is a temporary, but it lives until the end of this full expression, so it
    // outlasts the call made on it.
    auto reply = complete_with(*gemini(scripted(ScriptedReply{.body = row.body})));
    ASSERT_TRUE(reply) << reply.error().message();
    // Fatal because the comparison below dereferences both costs; it also catches a price given
    // where none is expected.
    ASSERT_EQ(reply->cost.has_value(), row.cost.has_value());
    if (row.cost) {
      // The expected sums are worked out in doubles and may differ in the last digits. The
      // tolerance is far below the smallest cost in the rows, 7 * 0.15 / 1e6, about 1e-6.
      EXPECT_NEAR(*reply->cost, *row.cost, 1e-12);
    }
    // The expected responses leave the cost unset, so it has to be cleared before the two are
    // compared as a whole.
    reply->cost.reset();
    EXPECT_EQ(*reply, row.expected);
    // The rows write the metadata as {}, which could be read as an empty object. This pins down
    // that the reply carries null.
    EXPECT_TRUE(reply->metadata.get().is_null());
  }
}

TEST(GeminiProvider, Failures) {
  using Row = FailingReply;
  // The text of an HTTP failure quotes the URL, and the plain and the streamed call use different
  // ones, so their expected messages differ too.
  const std::string complete_url = kBase + "/models/gemini-2.5-flash:generateContent";
  const std::string stream_url = kBase + "/models/gemini-2.5-flash:streamGenerateContent?alt=sse";
  // The tail is the upstream message followed by the request id in brackets. When streaming, the
  // message is empty, so the expected text has two spaces after the colon: one from here and one
  // from the tail.
  auto http = [](const std::string& url, int status, const std::string& tail) {
    return "gemini HTTP " + std::to_string(status) + " at " + url + ": " + tail;
  };
  // The words appear twice because the prefix of the error kind is followed by a fixed message of
  // the same wording. The body of the reply, "no" or "denied", is not shown.
  const std::string auth = "authentication failed: authentication failed";
  // Each row has the reply, then the message from a plain call and the one from a streamed call.
  // The 404 body reaches the plain call only, with its invalid byte ff replaced by the UTF-8
  // replacement character. Retry-After: 2 is in seconds and becomes 2000ms. The last four replies
  // have a good status but an unreadable body: they fail the plain call, while the streamed one
  // expects "no failure". In the last, column 16 is the position of the 1 in {"candidates":[1]}.
  const Row rows[] = {
      {"401", {.status = 401, .body = "no"}, auth, auth},
      {"403 is an authentication failure too", {.status = 403, .body = "denied"}, auth, auth},
      {"404 carries the body, not valid UTF-8 mended",
       {.status = 404, .body = "models/x is not found \xff"},
       "completion error: model not found: models/x is not found \xef\xbf\xbd",
       "completion error: model not found: model not found"},
      {"429",
       {.status = 429, .headers = {{"Retry-After", "2"}}},
       "rate limited: retry after 2000ms",
       "rate limited: retry after 2000ms"},
      {"500",
       {.status = 500,
        .headers = {{"x-request-id", "req-500"}},
        .body = R"({"error":{"code":500,"message":"upstream exploded","status":"INTERNAL"}})"},
       http(complete_url, 500, "upstream exploded (request-id=req-500)"),
       http(stream_url, 500, " (request-id=req-500)")},
      {"empty candidates",
       {.body = R"({"candidates":[]})"},
       "completion error: invalid response: empty candidates array",
       "no failure"},
      {"no candidates",
       {.body = "{}"},
       "completion error: invalid response: no candidates in response",
       "no failure"},
      {"not JSON",
       {.body = "<html>"},
       "completion error: invalid response: serialization error: expected value at line 1 "
       "column 1",
       "no failure"},
      {"a candidate of the wrong type",
       {.body = R"({"candidates":[1]})"},
       "completion error: invalid response: serialization error: invalid type: integer `1`, "
       "expected struct GeminiCandidate at line 1 column 16",
       "no failure"},
  };
  // The factory takes the transport as its argument, so the shared helper can build the provider
  // over transports of its own and run both kinds of call.
  expect_failures(rows, [](auto transport) { return gemini(std::move(transport)); });
  // The rows are picked by position: 3 is the 429 and 1, used further down, is the 403. A row
  // inserted before them shifts both.
  auto rate_limited = complete_with(*gemini(scripted(rows[3].reply)));
  // The delay must be available as a number too, not just within the message, so that a caller can
  // wait without parsing text.
  EXPECT_EQ(rate_limited.error().retry_after_ms(), 2000u);
  auto forbidden = complete_with(*gemini(scripted(rows[1].reply)));
  EXPECT_EQ(forbidden.error().kind(), LlmError::Kind::Auth);
  // This transport fails before there is any HTTP status. The error then keeps its own kind and
  // text, with no URL or provider name added as for a 500.
  auto failed = complete_with(*gemini(failing(LlmError::request("connection refused"))));
  EXPECT_EQ(failed.error().message(), "request failed: connection refused");
  // The streamed call must report a broken connection in the same words as the plain one.
  auto model = gemini(failing(LlmError::request("connection refused")));
  EXPECT_EQ(stream_failure(*model), "request failed: connection refused");
}

}  // namespace

}  // namespace gemini_provider_test
