// AnthropicProvider without a server: construction, the request it sends, how it reads replies
// and failing statuses, one-shot and streamed, and its spans.
#include "llm/providers/anthropic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scoped_env.hpp"
#include "llm/pricing_registry.hpp"
#include "provider_calls.hpp"
#include "scripted_transport.hpp"
#include "span_lines.hpp"

namespace anthropic_provider_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::complete_with;
using vornek::llm::testing::failing;
using vornek::llm::testing::hello;
using vornek::llm::testing::ScopedEnv;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::llm::testing::span_lines;
using vornek::llm::testing::stream_failure;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// The default options carry a key, so tests that pass no options need none in the environment. A
// failed creation is reported with its own message.
std::shared_ptr<AnthropicProvider> anthropic_with(std::shared_ptr<HttpClient> transport,
                                                  ProviderOptions options = {.api_key = "sk-ant"}) {
  auto made = AnthropicProvider::create(std::move(options), std::move(transport));
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

// A response as one line: only what it has.
std::string show(const ModelResponse& r) {
  std::string out = "model=" + r.model;
  // Optional fields are tested for presence, not for content: an empty text shows as " content=",
  // a missing one as nothing at all. The expected strings rely on that difference.
  if (r.content) out += " content=" + *r.content;
  for (const ToolCall& call : r.tool_calls)
    out += " call=" + call.id + "/" + call.name + "/" + call.arguments.get().dump();
  // The trace is shown even when its text is empty, which is how a reply with only redacted
  // thinking becomes "reasoning= redacted".
  if (r.reasoning) {
    out += " reasoning=" + r.reasoning->text;
    if (r.reasoning->signature) out += " signature=" + *r.reasoning->signature;
    if (r.reasoning->redacted) out += " redacted";
    if (r.reasoning->effort) out += " effort";
  }
  if (r.usage) {
    out += " usage=" + std::to_string(r.usage->prompt_tokens) + "/" +
           std::to_string(r.usage->completion_tokens) + "/" + std::to_string(r.usage->total_tokens);
    // No expected string contains this mark, so a reply that starts to fill one of these counts
    // fails its row instead of passing unnoticed.
    if (r.usage->reasoning_tokens || r.usage->cached_input_tokens || r.usage->audio_input_tokens ||
        r.usage->audio_output_tokens)
      out += "+extra";
  }
  // Only the presence of a cost is shown; the amount is checked in the Cost test.
  if (r.cost) out += " cost";
  if (r.finish_reason) out += " finish=" + *r.finish_reason;
  // One mark stands for all the fields a reply is expected to leave unset. Metadata counts as
  // unset while its JSON is null.
  if (r.timing || !r.citations.empty() || !r.artifacts.empty() || !r.images.empty() ||
      !r.audio.empty() || !r.videos.empty() || !r.metadata.get().is_null())
    out += " extras";
  return out;
}

TEST(AnthropicProvider, Construction) {
  // Keeps a key set on the machine from reaching the missing-key cases further down, which expect
  // creation to fail.
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  // The status hardly matters in this test: the replies are thrown away and only the recorded
  // requests are looked at.
  auto transport = scripted(ScriptedReply{.status = 503});
  auto made = anthropic_with(transport);
  EXPECT_EQ(made->model_id(), "claude-sonnet-4-5-20250929");
  EXPECT_EQ(made->base_url(), "https://api.anthropic.com/v1");
  // The provider must hand back the very transport it was given, not a copy or a wrapper.
  EXPECT_EQ(made->http_client(), transport);
  EXPECT_EQ(made->shared_setting(), nullptr);
  EXPECT_EQ(made->optional_accessor(), nullptr);

  // Options are taken unchanged, empty ones too; a trailing slash is not trimmed.
  struct Row {
    const char* label;
    ProviderOptions options;
    std::string model_id;
    // The full URL of the request, not the base URL.
    std::string url;
  };
  const Row rows[] = {
      {"model and base URL",
       {.api_key = "k", .model = "claude-x", .base_url = "http://h/v1"},
       "claude-x",
       "http://h/v1/messages"},
      {"a trailing slash",
       {.api_key = "k", .base_url = "http://h/v1/"},
       "claude-sonnet-4-5-20250929",
       "http://h/v1//messages"},
      {"empty model and base URL", {.api_key = "k", .model = "", .base_url = ""}, "", "/messages"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto client = scripted(ScriptedReply{.status = 503});
    auto provider = anthropic_with(client, row.options);
    EXPECT_EQ(provider->model_id(), row.model_id);
    (void)complete_with(*provider);
    // Must stop the test on failure, since the next line reads the first request. It also shows
    // that a 503 is not tried again.
    ASSERT_EQ(client->requests().size(), 1u);
    EXPECT_EQ(client->requests()[0].url, row.url);
  }

  const std::string missing =
      "authentication failed: no API key for anthropic: set the ANTHROPIC_API_KEY environment "
      "variable or pass api_key in options";
  // An empty key counts as no key, unlike an empty model or base URL, which are kept. With the
  // variable out of the way both options must fail with the same text, which names the variable to
  // set.
  for (auto options : {ProviderOptions{}, ProviderOptions{.api_key = ""}}) {
    auto none = AnthropicProvider::create(options);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), missing);
  }
  // From here on the environment offers a key, and the empty one in the options has to give way to
  // it.
  ScopedEnv set("ANTHROPIC_API_KEY", "from-env");
  auto client = scripted(ScriptedReply{.status = 503});
  auto from_env = anthropic_with(client, {.api_key = ""});
  (void)complete_with(*from_env);
  // Reads the first header only, so the key has to stay at the front of the list.
  EXPECT_EQ(client->requests().at(0).headers.front(),
            (std::pair<std::string, std::string>{"x-api-key", "from-env"}));
}

// The one-shot and the streamed call must send the same request apart from the "stream" member of
// the body.
TEST(AnthropicProvider, RequestOnTheWire) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    auto transport = scripted(ScriptedReply{.status = 503});
    auto provider = anthropic_with(transport);
    ModelRequest request = hello();
    // A model named in the request wins over the provider's own, which is the default here.
    request.model = "claude-own";
    // 0.7 has no exact binary form. As a float widened to double it is about 0.69999998807907104,
    // which is why the body below ends in 0.699999988079071.
    request.temperature = 0.7f;
    auto runtime = make_runtime();
    // Both results are ignored: the 503 makes the calls fail, but the request has been recorded by
    // then.
    if (stream)
      (void)value_of(*runtime, provider->stream(request));
    else
      (void)value_of(*runtime, provider->complete(request));
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::Post);
    EXPECT_EQ(requests[0].url, "https://api.anthropic.com/v1/messages");
    const HttpHeaders headers = {{"x-api-key", "sk-ant"},
                                 {"anthropic-version", "2023-06-01"},
                                 {"Content-Type", "application/json"}};
    // The whole list is compared, so an added header or a changed order fails as well.
    EXPECT_EQ(requests[0].headers, headers);
    EXPECT_TRUE(requests[0].query_params.empty());
    // The body is compared as text, not as parsed JSON, so the alphabetical order of the keys and
    // the way numbers are written are part of the expectation.
    EXPECT_EQ(requests[0].body,
              std::string(R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],)"
                          R"("model":"claude-own","stream":)") +
                  (stream ? "true" : "false") + R"(,"temperature":0.699999988079071})");
  }
}

// Each body goes through a complete call and comes back as one line, either the response or its
// error, so good and bad replies share one table.
TEST(AnthropicProvider, Replies) {
  struct Row {
    const char* label;
    std::string body;
    std::string shown;  // or "error: ..."
  };
  // The nine cached tokens must leave no trace: the total stays 3 + 4 = 7, and the shown line has
  // no "+extra".
  const std::string usage =
      R"("usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":9})";
  // Error columns count characters from 1 and point to where reading stopped. A missing field is
  // noticed only at the closing brace of its object: {"content":[]} has 14 characters, hence
  // column 14. An unknown block type is reported at the end of its name, column 76. In the row on
  // wrapping, 4294967295 + 2 does not fit 32 bits, so the total stays at the largest value,
  // 4294967295, instead of becoming 1.
  const Row rows[] = {
      {"text blocks joined with nothing between them",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
       R"("content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],)"
       R"("stop_reason":"end_turn",)" +
           usage + "}",
       "model=claude-x content=Hello usage=3/4/7 finish=end_turn"},
      {"one empty text block gives the empty text",
       R"({"model":"m","content":[{"type":"text","text":""}]})", "model=m content="},
      {"an empty content list: no content, no calls, no reasoning",
       R"({"model":"m","content":[],"stop_reason":null,"usage":null})", "model=m"},
      {"tool use only: no content, the input as the arguments, in order",
       R"({"model":"m","content":[{"type":"tool_use","id":"t1","name":"f","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"t2","name":"g","input":[1]}],"stop_reason":"tool_use"})",
       R"(model=m call=t1/f/{"city":"Paris"} call=t2/g/[1] finish=tool_use)"},
      {"thinking joined, the last signature given kept",
       R"({"model":"m","content":[{"type":"thinking","thinking":"a","signature":"S1"},)"
       R"({"type":"text","text":"x"},{"type":"thinking","thinking":"b","signature":"S2"},)"
       R"({"type":"thinking","thinking":"c"},{"type":"thinking","thinking":"d","signature":null}]})",
       "model=m content=x reasoning=abcd signature=S2"},
      {"redacted thinking only: an empty trace marked redacted",
       R"({"model":"m","content":[{"type":"redacted_thinking","data":"opaque"}]})",
       "model=m reasoning= redacted"},
      {"redacted beside thinking keeps the text",
       R"({"model":"m","content":[{"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":"t"}]})",
       "model=m reasoning=t redacted"},
      {"thinking without text and with a signature gives no trace",
       R"({"model":"m","content":[{"type":"thinking","thinking":"","signature":"S"}]})", "model=m"},
      {"usage for a model without a price: no cost",
       R"({"model":"no-such-model","content":[],)" + usage + "}",
       "model=no-such-model usage=3/4/7"},
      {"a priced model costs", R"({"model":"claude-sonnet-4-20250514","content":[],)" + usage + "}",
       "model=claude-sonnet-4-20250514 usage=3/4/7 cost"},
      {"the token counts add up without wrapping",
       R"({"model":"m","content":[],"usage":{"input_tokens":4294967295,"output_tokens":2}})",
       "model=m usage=4294967295/2/4294967295"},
      {"an unknown block type fails the whole reply",
       R"({"model":"m","content":[{"type":"text","text":"a"},{"type":"server_tool_use","id":"x"}]})",
       "error: completion error: invalid response: serialization error: unknown variant "
       "`server_tool_use`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` "
       "at line 1 column 76"},
      {"no model", R"({"content":[]})",
       "error: completion error: invalid response: serialization error: missing field `model` "
       "at line 1 column 14"},
      {"usage without output tokens", R"({"model":"m","content":[],"usage":{"input_tokens":1}})",
       "error: completion error: invalid response: serialization error: missing field "
       "`output_tokens` at line 1 column 52"},
      {"an empty body", "",
       "error: completion error: invalid response: serialization error: EOF while parsing a "
       "value at line 1 column 0"},
      {"trailing characters", R"({"model":"m","content":[]} x)",
       "error: completion error: invalid response: serialization error: trailing characters at "
       "line 1 column 28"},
      {"white space around is fine", " \n{\"model\":\"m\",\"content\":[]}\r\n ", "model=m"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto provider = anthropic_with(scripted(ScriptedReply{.body = row.body}));
    auto got = complete_with(*provider);
    // Failures get the prefix "error: ", which no shown response starts with, since those begin
    // with "model=".
    EXPECT_EQ(got ? show(*got) : "error: " + got.error().message(), row.shown);
  }
}

// Each product divided on its own, then added.
TEST(AnthropicProvider, Cost) {
  // At 1000 input and 500 output tokens the expected parts are 0.003 and 0.0075, that is 3 and 15
  // per million tokens, 0.0105 together.
  auto provider = anthropic_with(scripted(ScriptedReply{
      .body = R"({"model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"a"}],)"
              R"("usage":{"input_tokens":1000,"output_tokens":500}})"}));
  auto got = complete_with(*provider);
  ASSERT_TRUE(got) << got.error().message();
  // The cost is optional and is dereferenced on the next line, so its absence must end the test
  // here.
  ASSERT_TRUE(got->cost);
  // The tolerance only leaves room for floating-point rounding; a wrong price or a swapped count
  // is far outside it.
  EXPECT_NEAR(*got->cost, 0.003 + 0.0075, 1e-12);
  EXPECT_EQ(got->usage->total_tokens, 1500u);
}

TEST(AnthropicProvider, FailingStatuses) {
  // The two ways of calling have an expectation each because their errors differ: a complete call
  // reports what the body says, while a stream fails without the text of the body.
  struct Row {
    const char* label;
    ScriptedReply reply;
    std::string complete;
    std::string stream;
  };
  // The default base URL with "/messages" appended, as none of these rows sets its own.
  const std::string endpoint = "https://api.anthropic.com/v1/messages";
  // A 401 hides the server's message in both calls, while a 403 keeps its status and endpoint. The
  // retry-after header is in seconds and is reported in milliseconds, so "2" becomes 2000ms. The
  // request id is added only when the header is there; with the empty message of a stream this
  // leaves two blanks after the colon. The byte FF is not valid UTF-8 and turns into U+FFFD, the
  // bytes EF BF BD.
  const Row rows[] = {
      {"401",
       {.status = 401, .body = R"({"error":{"message":"invalid x-api-key"}})"},
       "authentication failed: authentication failed",
       "authentication failed: authentication failed"},
      {"403 is not an authentication failure",
       {.status = 403, .body = R"({"error":{"message":"forbidden here"}})"},
       "anthropic HTTP 403 at " + endpoint + ": forbidden here",
       "anthropic HTTP 403 at " + endpoint + ": "},
      {"404 carries the body, the stream its own text",
       {.status = 404, .body = "model claude-x: not \xFF found"},
       "completion error: model not found: model claude-x: not \xEF\xBF\xBD found",
       "completion error: model not found: streaming error"},
      {"429 with the retry delay",
       {.status = 429, .headers = {{"retry-after", "2"}}, .body = "{}"},
       "rate limited: retry after 2000ms",
       "rate limited: retry after 2000ms"},
      {"500 with the request id",
       {.status = 500,
        .headers = {{"request-id", "req_1"}},
        .body = R"({"type":"error","error":{"type":"api_error","message":"Internal"}})"},
       "anthropic HTTP 500 at " + endpoint + ": Internal (request-id=req_1)",
       "anthropic HTTP 500 at " + endpoint + ":  (request-id=req_1)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The one scripted reply answers both calls below, first the complete one and then the stream.
    auto provider = anthropic_with(scripted(row.reply));
    auto got = complete_with(*provider);
    // The fixed text stands in for an error that does not exist, so an unexpected success shows up
    // as a plain mismatch.
    EXPECT_EQ(got ? "no failure" : got.error().message(), row.complete);
    EXPECT_EQ(stream_failure(*provider), row.stream);
  }
  // A transport failure comes back unchanged.
  auto down = anthropic_with(failing(LlmError::request("connection refused")));
  auto got = complete_with(*down);
  // The prefix appears once, so the error was not wrapped a second time on its way through the
  // provider.
  EXPECT_EQ(got ? "no failure" : got.error().message(), "request failed: connection refused");
  EXPECT_EQ(stream_failure(*down), "request failed: connection refused");
}

// The call owns its provider: the caller may drop it as soon as the call exists.
TEST(AnthropicProvider, TheCallKeepsItsProvider) {
  auto transport = scripted(ScriptedReply{.body = R"({"model":"m","content":[]})"});
  auto provider = anthropic_with(transport);
  // Only creates the call. It is run further down, by value_of.
  auto call = provider->complete(hello());
  // Gives up the test's only reference before anything has run. Were the call to hold a bare
  // pointer to the provider, running it would touch a destroyed object.
  provider.reset();
  auto runtime = make_runtime();
  auto got = value_of(*runtime, std::move(call));
  EXPECT_TRUE(got);
  // The request really went out, so the call did its work after the reset and did not merely
  // return.
  EXPECT_EQ(transport->requests().size(), 1u);
}

// Each row makes one call and compares every line it leaves: first the debug event, tagged with
// the span it happened in, then the span with the fields recorded on it.
TEST(AnthropicProvider, SpansAndEvents) {
  struct Row {
    const char* label;
    bool stream;
    ScriptedReply reply;
    std::optional<std::string> model;  // the request's
    // The text <ms> takes the place of the measured duration, which differs from run to run.
    std::vector<std::string> lines;
  };
  const std::string target = "vornek_llm::providers::anthropic";
  // The model reported here differs from the one asked for, so the first row can tell which of the
  // two the span names.
  const std::string reply =
      R"({"model":"claude-reported","content":[{"type":"text","text":"a"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})";
  // Duration, token counts and finish reason appear only after success, so a failed call leaves a
  // span with just provider and model. The body "{}" arrives with a good status but lacks the
  // model, and so counts as a failure too. A stream that opens records its duration but no tokens
  // or finish reason.
  const Row rows[] = {
      {"complete: the span names the requested model, the reply another",
       false,
       {.body = reply},
       "claude-asked",
       {"event DEBUG " + target +
            ": Anthropic completion request [llm.complete] model=claude-asked",
        "span INFO " + target +
            ": llm.complete provider=anthropic model=claude-asked duration_ms=<ms> "
            "prompt_tokens=3 completion_tokens=4 total_tokens=7 finish_reason=end_turn"}},
      {"a failing completion records nothing",
       false,
       {.status = 500},
       std::nullopt,
       {"event DEBUG " + target +
            ": Anthropic completion request [llm.complete] model=claude-sonnet-4-5-20250929",
        "span INFO " + target +
            ": llm.complete provider=anthropic model=claude-sonnet-4-5-20250929"}},
      {"a reply that does not read records nothing",
       false,
       {.body = "{}"},
       "m",
       {"event DEBUG " + target + ": Anthropic completion request [llm.complete] model=m",
        "span INFO " + target + ": llm.complete provider=anthropic model=m"}},
      {"stream",
       true,
       {.body = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
       "claude-s",
       {"event DEBUG " + target + ": Anthropic streaming request [llm.stream] model=claude-s",
        "span INFO " + target + ": llm.stream provider=anthropic model=claude-s duration_ms=<ms>"}},
      {"a stream that fails",
       true,
       {.status = 404},
       "claude-s",
       {"event DEBUG " + target + ": Anthropic streaming request [llm.stream] model=claude-s",
        "span INFO " + target + ": llm.stream provider=anthropic model=claude-s"}},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto provider = anthropic_with(scripted(row.reply));
    ModelRequest request = hello();
    // Without a value the provider's default model is used, and the span and the event must both
    // name that default.
    request.model = row.model;
    EXPECT_EQ(span_lines(*runtime, *provider, request, row.stream), row.lines);
  }
}

}  // namespace

}  // namespace anthropic_provider_test
