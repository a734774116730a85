/*
 * Exercises the OpenAI embedding model and its configurable compat sibling from request to parsed
 * reply. Most tests hand the model a scripted transport, run a call through embed_with, then check
 * both the returned value or error text and the requests the transport recorded. The failure table
 * is shared by two tests: its messages hold placeholders that expand fills with the provider name
 * and URL of the model under test. Preset tests override environment variables before building
 * models, since keys may be read from there. The last test swaps the scripted transport for the
 * default HTTP client and a fake server, so the encoded query and header order are seen as
 * received.
 */
#include "llm/providers/embeddings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "../scoped_env.hpp"
#include "codec/text_writer.hpp"
#include "llm/api_keys.hpp"
#include "llm/http/default_http_client.hpp"
#include "scripted_transport.hpp"

namespace embeddings_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::failing;
using vornek::llm::testing::ScopedEnv;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// The entries are deliberately out of order (2, 0, 1), their lengths differ, and 1e300 lies beyond
// the range of a float. total_tokens is 9 while prompt_tokens is 7, so a parser that mixed up the
// two fields would be caught.
constexpr const char* kThreeVectors =
    R"({"object":"list","data":[{"embedding":[2.5],"index":2},{"embedding":[0,1],"index":0},)"
    R"({"embedding":[1e300],"index":1}],"model":"m-reply","usage":{"prompt_tokens":7,"total_tokens":9}})";

// Runs one embed call to its end on a runtime of its own and returns the result as it is, so
// callers can test success and failure alike. The model is taken by reference and has to live
// until the call returns. A dereferenced temporary shared_ptr in the argument list meets this,
// because it lasts to the end of the full expression.
std::expected<EmbeddingResponse, LlmError> embed_with(EmbeddingModel& model,
                                                      std::vector<std::string> texts) {
  auto runtime = make_runtime();
  return value_of(*runtime, model.embed(std::move(texts)));
}

// The 3 is what dimensions() reports. It neither appears in the request body nor is checked
// against the reply: kThreeVectors holds vectors of length 2, 1 and 1 and is still accepted.
std::shared_ptr<OpenAiEmbeddingModel> openai_model(std::shared_ptr<ScriptedClient> transport) {
  return std::make_shared<OpenAiEmbeddingModel>("sk-1", "http://fake/v1", "emb-1", 3, transport);
}

TEST(Embeddings, OpenAiRequestOnTheWire) {
  // One reply is scripted but three calls are made below, so the test relies on the transport
  // answering the later calls with it too.
  auto transport = scripted(ScriptedReply{.body = kThreeVectors});
  auto model = openai_model(transport);
  ASSERT_TRUE(embed_with(*model, {"a", "b \xe2\x82\xac"}));
  // An empty list of texts is not short-circuited: it still sends a request, whose body is checked
  // below as requests[1].
  ASSERT_TRUE(embed_with(*model, {}));
  const auto requests = transport->requests();
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is shorter.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, HttpMethod::Post);
  EXPECT_EQ(requests[0].url, "http://fake/v1/embeddings");
  const HttpHeaders headers = {{"Authorization", "Bearer sk-1"},
                               {"Content-Type", "application/json"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_TRUE(requests[0].query_params.empty());
  EXPECT_EQ(requests[0].body, "{\"input\":[\"a\",\"b \xe2\x82\xac\"],\"model\":\"emb-1\"}");
  EXPECT_EQ(requests[1].body, R"({"input":[],"model":"emb-1"})");
  // Texts that need escapes go out as the JSON writer writes them, whichever way the body is made.
  const std::vector<std::string> awkward = {"q\"uote",  "back\\slash",    "line\nbreak",
                                            "\x01\x1f", "\xff not utf-8", "tab\t"};
  ASSERT_TRUE(embed_with(*model, awkward));
  // The expected body is produced by the codec instead of a literal. The test thus ties the
  // request to the writer's output for quotes, control bytes and a lone 0xFF, without fixing which
  // escapes the writer picks.
  std::string written;
  vornek::codec::append_json(written,
                             vornek::codec::JsonValue{{"input", awkward}, {"model", "emb-1"}});
  // The transport is asked again because `requests` above is a copy taken when two calls had been
  // made; back() is the third.
  EXPECT_EQ(transport->requests().back().body, written);
  EXPECT_EQ(model->model_id(), "emb-1");
  EXPECT_EQ(model->dimensions(), 3u);
  EXPECT_EQ(model->http_client(), transport);
  EXPECT_EQ(model->shared_setting(), nullptr);
  EXPECT_EQ(model->optional_accessor(), nullptr);
}

TEST(Embeddings, RepliesAreOrderedByIndex) {
  struct Row {
    const char* label;
    std::string body;
    std::vector<std::vector<float>> vectors;
    std::optional<TokenUsage> usage;
  };
  // The first row shows 1e300 turning into infinity rather than an error. In the second, the
  // values 1, 2, 3 carry indexes 1, 0, 1: the 2 moves to the front, while 1 and 3 keep their
  // relative order. Sorting must therefore be stable, and an index cannot be used as a slot to
  // write into, or one of the two equal entries would be lost.
  const Row rows[] = {
      {"indexes 2, 0, 1 come back as 0, 1, 2; numbers as f32",
       kThreeVectors,
       {{0.0f, 1.0f}, {std::numeric_limits<float>::infinity()}, {2.5f}},
       TokenUsage{.prompt_tokens = 7, .total_tokens = 9}},
      {"equal indexes keep the reply's order; no usage, null usage",
       R"({"data":[{"embedding":[1],"index":1},{"embedding":[2],"index":0},{"embedding":[3],"index":1}],"model":"m","usage":null})",
       {{2.0f}, {1.0f}, {3.0f}},
       std::nullopt},
      {"an empty list, surrounding blanks", " {\"data\":[],\"model\":\"m\"}\n", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto transport = scripted(ScriptedReply{.body = row.body});
    // One text is sent whatever the row, yet replies with three vectors or none succeed: the model
    // does not compare the number of vectors with the number of texts.
    auto reply = embed_with(*openai_model(transport), {"x"});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->embeddings, row.vectors);
    EXPECT_EQ(reply->usage, row.usage);
    EXPECT_EQ(reply->cost, std::nullopt);
    EXPECT_EQ(reply->timing, std::nullopt);
    EXPECT_TRUE(reply->metadata.get().is_null());
  }
  // The reported name is the one in the reply, not the "emb-1" that the request asked for.
  auto reply = embed_with(*openai_model(scripted(ScriptedReply{.body = kThreeVectors})), {"x"});
  EXPECT_EQ(reply->model, "m-reply");
}

// What each model makes of a failing status or a reply it cannot read; `{url}` stands for the
// endpoint and `{provider}` for the name errors carry.
struct FailureRow {
  const char* label;
  // Rows that leave out the status depend on the default counting as success, since their failure
  // has to come from reading the body.
  ScriptedReply reply;
  // Full expected text. Rows without placeholders expect the same words from both models.
  std::string message;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Both failure tests read it, so a changed row has to hold for the OpenAI model and
// the compat model.
const std::vector<FailureRow>& failure_rows() {
  // Columns count from 1. `{"model":"m"}` is 13 characters long, so the missing `data` is noticed
  // at the closing brace. In the usage row, column 50 is the inner brace that ends `usage`, and in
  // the last row the stray x is character 25. Elsewhere, the 401 body is left out of the message,
  // the invalid byte 0xFF after a 404 becomes U+FFFD (ef bf bd), a retry-after of 1.5 seconds
  // reads as 1500ms, and the 500 row takes its detail from error.message, while 403 shows the raw
  // body.
  static const std::vector<FailureRow> rows = {
      {"401",
       {.status = 401, .body = "{\"error\":\"bad key\"}"},
       "authentication failed: authentication failed"},
      {"404 carries the body",
       {.status = 404, .body = "no such model \xff"},
       "completion error: model not found: no such model \xef\xbf\xbd"},
      {"404 with an empty body", {.status = 404}, "completion error: model not found: "},
      {"429 with its delay",
       {.status = 429, .headers = {{"retry-after", "1.5"}}},
       "rate limited: retry after 1500ms"},
      {"500 with detail and request id",
       {.status = 500,
        .headers = {{"x-request-id", "req-500"}},
        .body = R"({"error":{"message":"upstream exploded"}})"},
       "{provider} HTTP 500 at {url}: upstream exploded (request-id=req-500)"},
      {"403 has no rule of its own",
       {.status = 403, .body = "forbidden"},
       "{provider} HTTP 403 at {url}: forbidden"},
      {"503 with an empty body", {.status = 503}, "{provider} HTTP 503 at {url}: "},
      {"no data",
       {.body = R"({"model":"m"})"},
       "completion error: invalid response: serialization error: missing field `data` at line 1 "
       "column 13"},
      {"usage without total_tokens",
       {.body = R"({"data":[],"model":"m","usage":{"prompt_tokens":1}})"},
       "completion error: invalid response: serialization error: missing field `total_tokens` at "
       "line 1 column 50"},
      {"text after the reply",
       {.body = R"({"data":[],"model":"m"} x)"},
       "completion error: invalid response: serialization error: trailing characters at line 1 "
       "column 25"},
  };
  return rows;
}

std::string expand(std::string text, std::string_view provider, std::string_view url) {
  // Replaces just the first occurrence of each key, which suffices while a row names each one at
  // most once. The provider is filled in first, so a provider name containing "{url}" would itself
  // be expanded.
  for (auto [key, value] :
       {std::pair<std::string_view, std::string_view>{"{provider}", provider}, {"{url}", url}})
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

TEST(Embeddings, OpenAiFailures) {
  for (const auto& row : failure_rows()) {
    SCOPED_TRACE(row.label);
    auto reply = embed_with(*openai_model(scripted(row.reply)), {"x"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), expand(row.message, "openai", "http://fake/v1/embeddings"));
  }
  // Here the transport itself returns an error instead of a status. The message names neither
  // provider nor URL, unlike the rows for plain HTTP failures.
  auto transport = failing(LlmError::request("connection refused"));
  auto reply = embed_with(*openai_model(transport), {"x"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "request failed: connection refused");
}

TEST(Embeddings, CompatFailuresNameTheConfiguredProvider) {
  // No key is configured, yet the calls still reach the transport: the expected errors come from
  // the scripted replies, not from a check for a key.
  OpenAiCompatConfig config{.provider_name = "my-vendor", .base_url = "http://vendor/"};
  for (const auto& row : failure_rows()) {
    SCOPED_TRACE(row.label);
    auto model = std::make_shared<OpenAiCompatEmbeddingModel>(config, "e", 8, scripted(row.reply));
    auto reply = embed_with(*model, {"x"});
    ASSERT_FALSE(reply);
    // The base URL is used as stored: a trailing slash doubles.
    EXPECT_EQ(reply.error().message(),
              expand(row.message, "my-vendor", "http://vendor//embeddings"));
  }
}

TEST(Embeddings, CompatKeyHeaderExtrasAndQuery) {
  struct Row {
    const char* label;
    AuthMethod auth;
    std::pair<std::string, std::string> header;
  };
  // The same key "k-1" goes through each method. The method decides both the header name and what,
  // if anything, precedes the key in its value.
  const Row rows[] = {
      {"bearer", {AuthMethod::Bearer{}}, {"Authorization", "Bearer k-1"}},
      {"custom header", {AuthMethod::CustomHeader{"X-Key"}}, {"X-Key", "k-1"}},
      {"api-key", {AuthMethod::AzureApiKey{}}, {"api-key", "k-1"}},
      {"key prefix", {AuthMethod::KeyPrefix{}}, {"Authorization", "Key k-1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto transport = scripted(ScriptedReply{.body = kThreeVectors});
    // Several values are chosen to show what is passed on untouched. The base URL already has a
    // query, the extra header name is repeated, and the query parameter holds a space and an
    // ampersand. default_model differs from the constructor's "emb" to show that the constructor's
    // argument wins.
    OpenAiCompatConfig config{.provider_name = "v",
                              .base_url = "http://vendor/v1?k=v",
                              .api_key = "k-1",
                              .default_model = "ignored-here",
                              .extra_headers = {{"X-A", "1"}, {"X-A", "2"}},
                              .query_params = {{"a b", "c&d"}},
                              .auth_method = row.auth};
    auto model = std::make_shared<OpenAiCompatEmbeddingModel>(config, "emb", 8, transport);
    ASSERT_TRUE(embed_with(*model, {"t"}));
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    // "/embeddings" is appended to the base URL as plain text, so it lands after the existing
    // query instead of in the path.
    EXPECT_EQ(requests[0].url, "http://vendor/v1?k=v/embeddings");
    // The expected order is content type, key header, then the extras as configured, with both X-A
    // entries kept rather than merged.
    const HttpHeaders headers = {
        {"Content-Type", "application/json"}, row.header, {"X-A", "1"}, {"X-A", "2"}};
    EXPECT_EQ(requests[0].headers, headers);
    // Parameters reach the transport separately from the URL and unencoded. Encoding happens
    // further down, as the fake server test shows.
    const HttpHeaders query = {{"a b", "c&d"}};
    EXPECT_EQ(requests[0].query_params, query);
    EXPECT_EQ(requests[0].body, R"({"input":["t"],"model":"emb"})");
    EXPECT_EQ(model->model_id(), "emb");
  }
}

TEST(Embeddings, VendorPresets) {
  // These stay in scope for the whole test, because the for_provider calls below can take their
  // key from the environment.
  ScopedEnv together("TOGETHER_API_KEY", "tg-env");
  ScopedEnv cohere("COHERE_API_KEY", "co-env");
  ScopedEnv fireworks("FIREWORKS_API_KEY", "fw-env");
  struct Row {
    const char* name;
    std::string url;
    std::string model;
    std::size_t dimensions;
    std::string key;
  };
  const Row rows[] = {
      {"together", "https://api.together.xyz/v1/embeddings",
       "togethercomputer/m2-bert-80M-8k-retrieval", 768, "tg-env"},
      {"cohere", "https://api.cohere.ai/compatibility/v1/embeddings", "embed-v4.0", 1024, "co-env"},
      {"fireworks", "https://api.fireworks.ai/inference/v1/embeddings",
       "nomic-ai/nomic-embed-text-v1.5", 768, "fw-env"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A 500 with no body is enough here: its error text carries the provider name and the full
    // URL, so one call checks both, and the request is recorded all the same.
    auto transport = scripted(ScriptedReply{.status = 500});
    auto model = OpenAiCompatEmbeddingModel::for_provider(row.name, {}, transport);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ((*model)->model_id(), row.model);
    EXPECT_EQ((*model)->dimensions(), row.dimensions);
    EXPECT_EQ((*model)->config().default_model, row.model);
    EXPECT_TRUE(std::holds_alternative<AuthMethod::Bearer>((*model)->config().auth_method.value));
    EXPECT_EQ((*model)->http_client(), transport);
    auto reply = embed_with(**model, {"x"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), std::string(row.name) + " HTTP 500 at " + row.url + ": ");
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, row.url);
    const HttpHeaders headers = {{"Content-Type", "application/json"},
                                 {"Authorization", "Bearer " + row.key}};
    EXPECT_EQ(requests[0].headers, headers);

    // The options' model and base URL replace the vendor's; the dimensions stay; "" is no key.
    auto own = OpenAiCompatEmbeddingModel::for_provider(
        row.name, {.api_key = "", .model = "mine", .base_url = "http://own"}, transport);
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)->model_id(), "mine");
    EXPECT_EQ((*own)->dimensions(), row.dimensions);
    EXPECT_EQ((*own)->config().base_url, "http://own");
    EXPECT_EQ((*own)->config().api_key, row.key);
    // The environment variable is still set at this point, so this shows that a key in the options
    // takes precedence over it. No transport is passed either, and the model must then supply a
    // client of its own.
    auto given = OpenAiCompatEmbeddingModel::for_provider(row.name, {.api_key = "explicit"});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)->config().api_key, "explicit");
    EXPECT_NE((*given)->http_client(), nullptr);
  }
}

TEST(Embeddings, VendorPresetFailures) {
  // Both variables are overridden so that keys in the environment of whoever runs the tests cannot
  // make the last two rows succeed.
  ScopedEnv together("TOGETHER_API_KEY", nullptr);
  ScopedEnv cohere("COHERE_API_KEY", "");
  struct Row {
    const char* name;
    ProviderOptions options;
    std::string message;
  };
  // The first two rows pass a key, so the name alone causes the failure. Matching is
  // case-sensitive, as "Together" is refused while "together" is known, and "openai" is not among
  // the presets.
  const Row rows[] = {
      {"Together", {.api_key = "k"}, "unsupported: unknown embedding provider: Together"},
      {"openai", {.api_key = "k"}, "unsupported: unknown embedding provider: openai"},
      {"", {}, "unsupported: unknown embedding provider: "},
      {"together",
       {},
       "authentication failed: no API key for together: set the TOGETHER_API_KEY environment "
       "variable or pass api_key in options"},
      {"cohere",
       {.api_key = ""},
       "authentication failed: no API key for cohere: set the COHERE_API_KEY environment variable "
       "or pass api_key in options"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = OpenAiCompatEmbeddingModel::for_provider(row.name, row.options);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), row.message);
  }
}

// A key, custom header name or extra header that holds CR, LF or NUL would add a header line of
// its own: the call fails before anything is sent, and the text never shows the value.
TEST(Embeddings, CompatRefusesLineBreaksInHeadersBeforeSending) {
  struct Row {
    const char* label;
    std::string key;
    AuthMethod auth;
    HttpHeaders extras;
    std::string message;
  };
  // Present in every row's key, and in one extra header too, so a single search can prove that no
  // message leaks it.
  const std::string secret = "sk-SECRET";
  // The error names the offending header: the name chosen by the auth method for a bad key, or
  // X-Token when X-Ok before it is fine. If the name itself is bad, it is not quoted, since
  // printing it would put the line break into the message. The NUL is added through std::string(1,
  // '\0') because appending the literal "\0" would stop at its terminator and add nothing.
  const Row rows[] = {
      {"LF in the key", secret + "\nX-Evil: 1", {AuthMethod::Bearer{}}, {},
       "request failed: OpenAiCompatEmbeddingModel: the value of header \"Authorization\" holds "
       "CR, LF or NUL"},
      {"CR in the key, custom header", secret + "\r", {AuthMethod::CustomHeader{"X-Key"}}, {},
       "request failed: OpenAiCompatEmbeddingModel: the value of header \"X-Key\" holds CR, LF "
       "or NUL"},
      {"NUL in the key", secret + std::string(1, '\0'), {AuthMethod::AzureApiKey{}}, {},
       "request failed: OpenAiCompatEmbeddingModel: the value of header \"api-key\" holds CR, "
       "LF or NUL"},
      {"LF in the custom header name", secret, {AuthMethod::CustomHeader{"X-Key\nX-Evil"}}, {},
       "request failed: OpenAiCompatEmbeddingModel: a header name holds CR, LF or NUL"},
      {"CR LF in an extra value", secret, {AuthMethod::KeyPrefix{}},
       {{"X-Ok", "1"}, {"X-Token", secret + "\r\nX-Evil: 1"}},
       "request failed: OpenAiCompatEmbeddingModel: the value of header \"X-Token\" holds CR, "
       "LF or NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A good reply is scripted on purpose: if the check let a request through, the call would
    // succeed and the test would fail.
    auto transport = scripted(ScriptedReply{.body = kThreeVectors});
    OpenAiCompatConfig config{.provider_name = "v",
                              .base_url = "http://vendor",
                              .api_key = row.key,
                              .extra_headers = row.extras,
                              .auth_method = row.auth};
    auto model = std::make_shared<OpenAiCompatEmbeddingModel>(config, "emb", 8, transport);
    auto reply = embed_with(*model, {"t"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), LlmError::Kind::Request);
    EXPECT_EQ(reply.error().message(), row.message);
    EXPECT_EQ(reply.error().message().find(secret), std::string::npos);
    EXPECT_TRUE(transport->requests().empty());
  }
  // A tab is allowed in a header value: only what ends or cuts a line is refused.
  auto transport = scripted(ScriptedReply{.body = kThreeVectors});
  OpenAiCompatConfig config{.provider_name = "v", .base_url = "http://vendor", .api_key = "a\tb"};
  auto model = std::make_shared<OpenAiCompatEmbeddingModel>(config, "emb", 8, transport);
  EXPECT_TRUE(embed_with(*model, {"t"}));
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(Embeddings, CompatDebugTextRedactsTheKey) {
  // Both secrets contain "SECRET", the key and the extra header's value. The key shows as
  // "<redacted>", while the extra headers are left out and covered by the closing "..".
  OpenAiCompatConfig config{.provider_name = "v",
                            .base_url = "http://vendor",
                            .api_key = "sk-SECRET",
                            .extra_headers = {{"X-Token", "also-SECRET"}}};
  auto model = std::make_shared<OpenAiCompatEmbeddingModel>(config, "emb", 8, scripted());
  const std::string text = model->debug_string(vornek::common::DebugLayout::OneLine);
  EXPECT_EQ(text,
            R"(OpenAiCompatEmbeddingModel { provider_name: "v", base_url: "http://vendor", )"
            R"(api_key: "<redacted>", model: "emb", dimensions: 8, .. })");
  // Implied by the comparison above for now, but it still guards against a secret if the expected
  // text is later edited.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(Embeddings, CompatReplyWithARepeatedKeyFails) {
  OpenAiCompatConfig config{.provider_name = "v", .base_url = "http://vendor"};
  // The two `model` values differ, so quietly taking the first or the last would hide a
  // contradiction in the reply; the call has to fail instead.
  auto model = std::make_shared<OpenAiCompatEmbeddingModel>(
      config, "e", 8,
      scripted(ScriptedReply{.body = R"({"data":[],"model":"a","model":"b"})"}));
  auto reply = embed_with(*model, {"x"});
  ASSERT_FALSE(reply);
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  // Whatever follows the field name in the message is left open.
  EXPECT_EQ(reply.error().message().rfind(
                "completion error: invalid response: serialization error: duplicate field `model`",
                0),
            0u)
      << reply.error().message();
}

// Over a real connection: what the server sees (key header, extras and query in their order)
// and how its reply comes back.
TEST(FakeVendorEmbeddings, CompatCallOnTheWire) {
  using vornek::testing::FakeVendor;
  FakeVendor vendor;
  // The route includes the query as it arrives: in "a b" = "c&d" the space becomes + and the
  // ampersand %26, which keeps it from starting another parameter.
  vendor.reply("POST", "/v1/embeddings?api-version=2&a+b=c%26d", 200,
               R"({"data":[{"embedding":[3],"index":1},{"embedding":[1,2],"index":0}],)"
               R"("model":"served","usage":null})");
  // Registered second for the same route, to answer the second call below. Swapping the two
  // registrations would break the test, which expects success first.
  vendor.reply("POST", "/v1/embeddings?api-version=2&a+b=c%26d", 404, "model `e` unknown");
  OpenAiCompatConfig config{.provider_name = "local",
                            .base_url = vendor.base_url() + "/v1",
                            .api_key = "k-9",
                            .extra_headers = {{"X-One", "1"}, {"X-Two", "2"}},
                            .query_params = {{"api-version", "2"}, {"a b", "c&d"}},
                            .auth_method = {AuthMethod::KeyPrefix{}}};
  HttpClientConfig client_config;
  // Bounds the wait, so a server that never answers fails the test instead of hanging it.
  client_config.request_timeout = std::chrono::seconds(10);
  auto model = std::make_shared<OpenAiCompatEmbeddingModel>(
      config, "e", 2, DefaultHttpClient::from_config(client_config));
  auto reply = embed_with(*model, {"first", "second"});
  ASSERT_TRUE(reply) << reply.error().message();
  // The server sent index 1 before index 0, so the vectors come back swapped, matching the order
  // of the texts.
  EXPECT_EQ(reply->embeddings, (std::vector<std::vector<float>>{{1.0f, 2.0f}, {3.0f}}));
  EXPECT_EQ(reply->model, "served");
  EXPECT_EQ(reply->usage, std::nullopt);
  auto missing = embed_with(*model, {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "completion error: model not found: model `e` unknown");

  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Key k-9");
  std::vector<std::string> chosen;
  // A real client may add headers of its own, so the comparison keeps just the four names of
  // interest. They are collected in arrival order, which makes the check below cover order as well
  // as values.
  for (const auto& [name, value] : requests[0].headers)
    if (name == "X-One" || name == "X-Two" || name == "Authorization" || name == "Content-Type")
      chosen.push_back(name + ": " + value);
  EXPECT_EQ(chosen, (std::vector<std::string>{"Content-Type: application/json",
                                              "Authorization: Key k-9", "X-One: 1", "X-Two: 2"}));
  EXPECT_EQ(requests[0].body, R"({"input":["first","second"],"model":"e"})");
}

}  // namespace

}  // namespace embeddings_test
