/*
 * Drives the Azure OpenAI provider against scripted transports, so no network is touched, and
 * checks both directions of the exchange. The request side covers how the URL is put together,
 * where the key comes from, the headers and the JSON body; the reply side covers usage, cost, tool
 * calls and the text of errors. Most tests build a provider through one helper, make a call, then
 * look either at what the transport recorded or at the result. Where only the request matters, the
 * transport answers 503, which ends the call with an error after the request has been recorded.
 */
#include "llm/providers/azure_openai.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scoped_env.hpp"
#include "../../telemetry/test_support.hpp"
#include "llm/pricing_registry.hpp"
#include "provider_calls.hpp"
#include "scripted_transport.hpp"
#include "telemetry/global.hpp"

namespace azure_openai_test {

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
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::llm::testing::stream_failure;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Must agree with the resource, deployment and unset version used by azure() below, because the
// wire test and the error messages compare against this text exactly.
constexpr const char* kEndpoint =
    "https://res-1.openai.azure.com/openai/deployments/dep-1/chat/completions"
    "?api-version=2025-04-01-preview";

// The last braces leave the API version unset, so the provider falls back to the default version
// that kEndpoint spells out.
std::shared_ptr<AzureOpenAiProvider> azure(std::shared_ptr<HttpClient> transport,
                                           ProviderOptions options = {.api_key = "az-key"}) {
  auto made = AzureOpenAiProvider::create({"res-1", "dep-1", std::move(options), {}}, transport);
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

// Sets role and content and leaves the other fields at their defaults; callers add tool calls or a
// tool result to the returned message.
ChatMessage say(ChatRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Each URL is checked in three places that must agree: the endpoint() accessor, the error message
// and the request the transport received.
TEST(AzureOpenAi, Endpoints) {
  struct Row {
    const char* label;
    std::string deployment;
    std::optional<std::string> version;
    std::string url;
  };
  const std::string base = "https://res-1.openai.azure.com/openai/deployments/";
  // Path and query values are escaped by different rules: a space becomes %20 in the deployment
  // but + in the version. A deployment made only of dots has them written as %2E, while the dot
  // inside my_dep-4.1~x stays. An unset version gives the default, whereas one that is present but
  // empty is used as it is.
  const Row rows[] = {
      {"default version", "gpt-4o", std::nullopt,
       base + "gpt-4o/chat/completions?api-version=2025-04-01-preview"},
      {"ordinary names unchanged", "my_dep-4.1~x", "2024-10-21",
       base + "my_dep-4.1~x/chat/completions?api-version=2024-10-21"},
      {"an empty version still ends the URL", "d", "", base + "d/chat/completions?api-version="},
      {"the deployment is one path segment", "a/b?c#d e%", "v",
       base + "a%2Fb%3Fc%23d%20e%25/chat/completions?api-version=v"},
      {"dot segments cannot climb", "..", "v", base + "%2E%2E/chat/completions?api-version=v"},
      {"a single dot", ".", "v", base + "%2E/chat/completions?api-version=v"},
      {"the version is a query value", "d", "a b&c=d#e",
       base + "d/chat/completions?api-version=a+b%26c%3Dd%23e"},
      {"an empty deployment", "", std::nullopt,
       base + "/chat/completions?api-version=2025-04-01-preview"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto transport = scripted(ScriptedReply{.status = 503});
    // The options also carry a model and a base URL, to show that neither changes the address or
    // the model id; both come from the resource and deployment.
    auto made =
        AzureOpenAiProvider::create({"res-1",
                                     row.deployment,
                                     {.api_key = "k", .model = "ignored", .base_url = "http://x"},
                                     row.version},
                                    transport);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->endpoint(), row.url);
    EXPECT_EQ((*made)->model_id(), row.deployment);
    auto reply = complete_with(**made);
    ASSERT_FALSE(reply);
    // The scripted reply has no body, so nothing follows the final colon and space.
    EXPECT_EQ(reply.error().message(), "azure HTTP 503 at " + row.url + ": ");
    EXPECT_EQ(transport->requests().at(0).url, row.url);
  }
}

TEST(AzureOpenAi, ResourceNamesAndKeys) {
  // The missing-key checks below hold only while this variable is unset, so a key from the
  // surrounding environment has to be kept out.
  ScopedEnv env("AZURE_OPENAI_API_KEY", nullptr);
  // The name becomes part of the host, where characters such as '/', '#', '@' or '.' could change
  // which host is called. Hyphens at either end are refused too. The last entry has 64 characters
  // and fails, while the 63-character one in the next list passes, which puts the limit at 63. One
  // message serves every one of these cases.
  for (const char* bad :
       {"evil.example/x#", "res.attacker", "a b", "x@y", "r_1", "caf\xc3\xa9", "x\r\n", "", "-res",
        "res-", "a123456789b123456789c123456789d123456789e123456789f123456789g123"}) {
    SCOPED_TRACE(bad);
    auto made = AzureOpenAiProvider::create({bad, "d", {.api_key = "k"}, {}}, scripted());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), LlmError::Kind::InvalidInput);
    // message() puts the kind in front of the text, while the typed payload read below holds the
    // bare text.
    EXPECT_EQ(made.error().message(),
              "invalid input: Azure resource name may only hold ASCII letters, digits and '-'");
    EXPECT_EQ(made.error().get<LlmError::InvalidInput>()->message,
              "Azure resource name may only hold ASCII letters, digits and '-'");
  }
  for (const char* good :
       {"my-Resource-01", "r", "a123456789b123456789c123456789d123456789e123456789f123456789g12"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(AzureOpenAiProvider::create({good, "d", {.api_key = "k"}, {}}));
  }
  const std::string missing =
      "authentication failed: no API key for azure: set the AZURE_OPENAI_API_KEY environment "
      "variable or pass api_key in options";
  // Neither the options nor the environment supply a key, so creation itself fails and no request
  // is made.
  auto none = AzureOpenAiProvider::create({"res", "d", {}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), missing);
  auto empty = AzureOpenAiProvider::create({"res", "d", {.api_key = ""}, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), missing);
  // Shadows the first guard for the rest of the test. Locals are destroyed in reverse order, so
  // this guard is undone before the outer one.
  ScopedEnv set("AZURE_OPENAI_API_KEY", "from-env");
  auto transport = scripted(ScriptedReply{.status = 503});
  auto from_env = AzureOpenAiProvider::create({"res", "d", {.api_key = ""}, {}}, transport);
  ASSERT_TRUE(from_env);
  (void)complete_with(**from_env);
  // The key goes out bare in an api-key header, with no Bearer prefix, and front() also pins it as
  // the first header.
  EXPECT_EQ(transport->requests().at(0).headers.front(),
            (std::pair<std::string, std::string>{"api-key", "from-env"}));
  // The provider hands back the very transport it was given, and has no shared setting when none
  // was passed.
  EXPECT_EQ((*from_env)->http_client(), transport);
  EXPECT_EQ((*from_env)->shared_setting(), nullptr);
}

TEST(AzureOpenAi, RequestOnTheWire) {
  auto transport = scripted(ScriptedReply{.status = 503});
  auto model = azure(transport);
  ModelRequest request = hello();
  // The request's model shows up in neither the URL nor the body below, since the deployment in
  // the path selects the model. The modalities and the image and audio settings set further down
  // are left out of the body as well.
  request.model = "m";
  request.max_tokens = 256;
  // A float widened to double keeps its rounding error, so 0.7f is written as 0.699999988079071.
  request.temperature = 0.7f;
  // JSON has no NaN, and nlohmann writes it as null; the key itself stays in the body.
  request.top_p = std::nanf("");
  request.modalities = std::vector<std::string>{"text", "image"};
  request.image_config = JsonValue{{"size", "1024x1024"}};
  request.audio_config = JsonValue{{"voice", "alloy"}};
  (void)complete_with(*model, request);
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kEndpoint);
  const HttpHeaders headers = {{"api-key", "az-key"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(requests[0].headers, headers);
  // The API version is already part of the URL text, so it must not be passed a second time as a
  // separate parameter.
  EXPECT_TRUE(requests[0].query_params.empty());
  // Compared as exact text, so key order counts: nlohmann's default object keeps its keys sorted.
  // max_tokens travels under the name max_completion_tokens.
  EXPECT_EQ(requests[0].body,
            R"({"max_completion_tokens":256,"messages":[{"content":"hello","role":"user"}],)"
            R"("stream":false,"temperature":0.699999988079071,"top_p":null})");
}

// Calls the static body builder directly, without a provider or transport, and compares JSON
// values rather than text.
TEST(AzureOpenAi, Bodies) {
  struct Row {
    const char* label;
    ModelRequest request;
    bool stream;
    JsonValue body;
  };
  // A bare schema, which has to be wrapped: the builder adds the json_schema envelope, the name
  // structured_output and strict mode.
  ModelRequest formats = hello();
  formats.response_format = JsonValue{{"type", "object"}};
  // This format already has the type json_schema, so it must pass through without a second
  // envelope around it.
  ModelRequest schema = hello();
  schema.response_format = JsonValue{
      {"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", JsonValue::object()}}}};
  ModelRequest tools = hello();
  tools.tools = {{"f", "does f", JsonValue{{"type", "object"}}}};
  // The choice "any" is sent as "required".
  tools.tool_choice = JsonValue("any");

  // An assistant message with tool calls and no text is sent with null content. The arguments go
  // out as a JSON string, not an object, and their keys are sorted: b, a becomes a, b.
  ChatMessage assistant = say(ChatRole::Assistant, std::string());
  assistant.tool_calls = {{"c1", "f", JsonValue{{"b", 2}, {"a", 1}}}};
  ChatMessage tool_result = say(ChatRole::Tool, std::string());
  tool_result.tool_call_id = "c1";
  // The override's parts replace "data". A tool message takes the text part "seen", and the image
  // follows in a user message of its own right after it.
  tool_result.tool_result =
      ToolOutput{JsonValue("data"),
                 PartsPayload{{TextPart{"seen"}, ImageContent{UrlSource{"https://x/i.png"}}}}};
  ChatMessage raw_for_azure = say(ChatRole::Tool, std::string());
  raw_for_azure.tool_call_id = "c2";
  // A raw payload addressed to Azure replaces "data" and is sent as its JSON text.
  raw_for_azure.tool_result =
      ToolOutput{JsonValue("data"), ProviderRawPayload{ProviderId::Azure, JsonValue{{"r", 1}}}};
  // Same result but addressed to another provider, so the override is skipped and the plain "data"
  // is sent instead.
  ChatMessage raw_for_other = raw_for_azure;
  raw_for_other.tool_result->llm_override =
      ProviderRawPayload{ProviderId::OpenAiCompat, JsonValue{{"r", 1}}};
  ModelRequest conversation;
  conversation.messages = {assistant, tool_result, raw_for_azure, raw_for_other};

  const JsonValue hello_messages = JsonValue::array({{{"content", "hello"}, {"role", "user"}}});
  // nlohmann reads a braced list of pairs that start with a string as an object and other lists as
  // an array, so the number of braces around each item decides what is expected.
  const Row rows[] = {
      {"only messages", hello(), false, {{"messages", hello_messages}, {"stream", false}}},
      {"streamed", hello(), true, {{"messages", hello_messages}, {"stream", true}}},
      {"a response format is wrapped",
       formats,
       false,
       {{"messages", hello_messages},
        {"stream", false},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema",
           {{"name", "structured_output"}, {"schema", {{"type", "object"}}}, {"strict", true}}}}}}},
      {"a schema format goes unchanged",
       schema,
       false,
       {{"messages", hello_messages},
        {"stream", false},
        {"response_format", schema.response_format->get()}}},
      {"tools and tool choice",
       tools,
       false,
       {{"messages", hello_messages},
        {"stream", false},
        {"tools",
         {{{"type", "function"},
           {"function",
            {{"name", "f"}, {"description", "does f"}, {"parameters", {{"type", "object"}}}}}}}},
        {"tool_choice", "required"}}},
      {"tool calls, tool media after the result, raw results only for azure",
       conversation,
       false,
       {{"messages",
         {{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            {{{"id", "c1"},
              {"type", "function"},
              {"function", {{"name", "f"}, {"arguments", "{\"a\":1,\"b\":2}"}}}}}}},
          {{"role", "tool"}, {"content", "seen"}, {"tool_call_id", "c1"}},
          {{"role", "user"},
           {"content", {{{"type", "image_url"}, {"image_url", {{"url", "https://x/i.png"}}}}}}},
          {{"role", "tool"}, {"content", "{\"r\":1}"}, {"tool_call_id", "c2"}},
          {{"role", "tool"}, {"content", "data"}, {"tool_call_id", "c2"}}}},
        {"stream", false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(AzureOpenAiProvider::build_request_body(row.request, row.stream), row.body);
  }
}

// The rows differ in usage and price only; the checks in the loop on content, tool call and finish
// reason are the same for each.
TEST(AzureOpenAi, Replies) {
  struct Row {
    const char* label;
    std::string body;
    std::optional<TokenUsage> usage;
    // Set only when the reply has usage and its model has a price; the second row lacks the usage
    // and the third lacks the price.
    std::optional<double> cost;
  };
  // The first body carries reasoning text, citations, reasoning tokens and a second choice, and
  // the expectations show that none of them reaches the response.
  const Row rows[] = {
      {"usage priced, each product divided; reasoning tokens not read",
       R"({"model":"gpt-4o","choices":[{"message":{"content":"a","reasoning_content":"r","reasoning":"s","citations":["u"],)"
       R"("tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{not json"}}]},"finish_reason":"tool_calls"},)"
       R"({"message":{"content":"second"}}],)"
       R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500,"completion_tokens_details":{"reasoning_tokens":9}}})",
       TokenUsage{.prompt_tokens = 1000, .completion_tokens = 500, .total_tokens = 1500}, 0.0075},
      {"no usage, no cost even when priced",
       R"({"model":"gpt-4o","choices":[{"message":{"content":"a","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{not json"}}]},"finish_reason":"tool_calls"}]})",
       std::nullopt, std::nullopt},
      {"an unpriced model",
       R"({"model":"no-such-model-x","choices":[{"message":{"content":"a","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{not json"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       TokenUsage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto reply = complete_with(*azure(scripted(ScriptedReply{.body = row.body})));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->content, "a");
    EXPECT_EQ(reply->reasoning, std::nullopt);
    EXPECT_TRUE(reply->citations.empty());
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].id, "t1");
    // The arguments text is not valid JSON. It becomes null and the reply still succeeds, so one
    // malformed tool call does not lose the whole answer.
    EXPECT_TRUE(reply->tool_calls[0].arguments.get().is_null());
    EXPECT_EQ(reply->finish_reason, "tool_calls");
    EXPECT_EQ(reply->usage, row.usage);
    // Must come before the comparison below, which dereferences the cost when the row expects one.
    ASSERT_EQ(reply->cost.has_value(), row.cost.has_value());
    if (row.cost) {
      EXPECT_NEAR(*reply->cost, *row.cost, 1e-12);
    }
    EXPECT_EQ(reply->timing, std::nullopt);
  }
}

// Each row gives a reply and two expected messages. The last one leaves out the body's text, and
// for the two malformed 200 replies it reads "no failure".
TEST(AzureOpenAi, Failures) {
  using Row = FailingReply;
  auto http = [&](int status, std::string tail) {
    return "azure HTTP " + std::to_string(status) + " at " + kEndpoint + ": " + tail;
  };
  // Retry-After is in seconds and may be fractional: 1.5 becomes 1500ms. Header names match in
  // either case, as the 429 and 500 rows show. A 403 stays an HTTP error, unlike 401. The missing
  // model is reported at column 14, the closing brace of the 14-character body, because only there
  // is it certain that the field is absent.
  const Row rows[] = {
      {"401",
       {.status = 401, .body = "no"},
       "authentication failed: authentication failed",
       "authentication failed: authentication failed"},
      {"403 is a provider HTTP error",
       {.status = 403, .body = R"({"detail":"denied"})"},
       http(403, "denied"),
       http(403, "")},
      {"404",
       {.status = 404, .body = "DeploymentNotFound"},
       "completion error: model not found: DeploymentNotFound",
       "completion error: model not found: model not found"},
      {"429",
       {.status = 429, .headers = {{"Retry-After", "1.5"}}},
       "rate limited: retry after 1500ms",
       "rate limited: retry after 1500ms"},
      {"500",
       {.status = 500,
        .headers = {{"x-request-id", "req-500"}, {"retry-after", "2"}},
        .body = R"({"error":{"message":"upstream exploded"}})"},
       http(500, "upstream exploded (request-id=req-500)"),
       http(500, " (request-id=req-500)")},
      {"empty choices",
       {.body = R"({"model":"m","choices":[]})"},
       "completion error: invalid response: empty choices array",
       "no failure"},
      {"no model",
       {.body = R"({"choices":[]})"},
       "completion error: invalid response: serialization error: missing field `model` at line 1 "
       "column 14",
       "no failure"},
  };
  expect_failures(rows, [](auto transport) { return azure(std::move(transport)); });
  // Index 4 is the 500 row, so rows added before it shift this. Its message does not show the
  // delay, but the error still carries the header's 2 seconds as 2000 ms.
  auto retried = complete_with(*azure(scripted(rows[4].reply)));
  EXPECT_EQ(retried.error().retry_after_ms(), 2000u);
  // Here the transport itself fails, so there is no status, and the message has neither the
  // provider's name nor the URL.
  auto transport = failing(LlmError::request("connection refused"));
  auto failed = complete_with(*azure(transport));
  EXPECT_EQ(failed.error().message(), "request failed: connection refused");
}

}  // namespace

}  // namespace azure_openai_test
