/*
 * Runs every vendor preset in a shared table through the same checks: the request it sends, how it
 * picks its key and model, and how it words failures. A row's maker builds the preset behind the
 * common CompletionModel interface, with a scripted transport that answers from canned replies and
 * records the requests, so no vendor is contacted. Keys come from environment variables set for
 * the scope of a check, and they have to be in place before the maker runs. Bedrock takes a region
 * besides the usual options, and has a test of its own for which regions it accepts.
 */
#include "llm/providers/openai_presets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scoped_env.hpp"
#include "provider_calls.hpp"
#include "scripted_transport.hpp"

namespace openai_presets_test {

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
using vornek::llm::testing::stream_failure;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

using Made = std::expected<std::shared_ptr<CompletionModel>, LlmError>;
using Maker = std::function<Made(ProviderOptions, std::shared_ptr<HttpClient>)>;

// Gives presets of different types one callable signature so they fit in the table. An expected of
// one pointer type is not returned directly as another, so the result is unpacked: an error moves
// on unchanged, keeping its message for the tests, and a model becomes a shared pointer to the
// base.
template <class Preset>
Maker maker() {
  return [](ProviderOptions options, std::shared_ptr<HttpClient> transport) -> Made {
    auto made = Preset::create(std::move(options), std::move(transport));
    if (!made) return std::unexpected(std::move(made.error()));
    return std::shared_ptr<CompletionModel>(std::move(*made));
  };
}

// Bedrock's create takes the region together with the options, so the generic maker does not fit.
// The region is captured by copy because the callable outlives this call.
Maker bedrock_in(std::string region) {
  return [region](ProviderOptions options, std::shared_ptr<HttpClient> transport) -> Made {
    auto made = BedrockProvider::create({region, std::move(options)}, std::move(transport));
    if (!made) return std::unexpected(std::move(made.error()));
    return std::shared_ptr<CompletionModel>(std::move(*made));
  };
}

struct PresetRow {
  // Also the expected provider name, and the name that error messages must contain.
  const char* id;
  const char* variable;
  Maker make;
  // The full address of a chat request, path included, as the transport should see it.
  std::string chat_url;
  std::string default_model;
  // Whether the preset's configuration should claim support for listing models.
  bool listing;
};

// Built on first use and then shared by the three table-driven tests, so a preset added here is
// covered by all of them. The region given to Bedrock's maker has to agree with the one inside its
// expected URL.
const std::vector<PresetRow>& preset_rows() {
  static const std::vector<PresetRow> rows = {
      {"openrouter", "OPENROUTER_API_KEY", maker<OpenRouterProvider>(),
       "https://openrouter.ai/api/v1/chat/completions", "openai/gpt-4.1", true},
      {"perplexity", "PERPLEXITY_API_KEY", maker<PerplexityProvider>(),
       "https://api.perplexity.ai/chat/completions", "sonar-pro", false},
      {"xai", "XAI_API_KEY", maker<XaiProvider>(), "https://api.x.ai/v1/chat/completions", "grok-3",
       true},
      {"groq", "GROQ_API_KEY", maker<GroqProvider>(),
       "https://api.groq.com/openai/v1/chat/completions", "llama-3.3-70b-versatile", true},
      {"cohere", "COHERE_API_KEY", maker<CohereProvider>(),
       "https://api.cohere.ai/compatibility/v1/chat/completions", "command-a-08-2025", false},
      {"bedrock", "AWS_ACCESS_KEY_ID", bedrock_in("eu-west-3"),
       "https://bedrock-mantle.eu-west-3.api.aws/v1/chat/completions",
       "anthropic.claude-sonnet-4-5-20250929-v1:0", true},
      {"mistral", "MISTRAL_API_KEY", maker<MistralProvider>(),
       "https://api.mistral.ai/v1/chat/completions", "mistral-large-latest", true},
      {"deepseek", "DEEPSEEK_API_KEY", maker<DeepSeekProvider>(),
       "https://api.deepseek.com/chat/completions", "deepseek-chat", false},
      {"together", "TOGETHER_API_KEY", maker<TogetherProvider>(),
       "https://api.together.xyz/v1/chat/completions", "meta-llama/Llama-3.3-70B-Instruct-Turbo",
       true},
      {"fireworks", "FIREWORKS_API_KEY", maker<FireworksProvider>(),
       "https://api.fireworks.ai/inference/v1/chat/completions",
       "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
  };
  return rows;
}

// Carries "reasoning_content" so that a test can tell whether the extras of a reply were kept.
constexpr const char* kReply =
    R"({"model":"r","choices":[{"message":{"content":"hi","reasoning_content":"why"},"finish_reason":"stop"}]})";

TEST(OpenAiPresets, RequestsOnTheWire) {
  for (const auto& row : preset_rows()) {
    SCOPED_TRACE(row.id);
    // The value differs from row to row, which ties the Authorization header checked below to this
    // row's own variable.
    ScopedEnv env(row.variable, ("key-" + std::string(row.id)).c_str());
    auto transport = scripted(ScriptedReply{.body = kReply});
    // A base URL in the options changes nothing: the vendor's endpoint is fixed.
    auto model = row.make({.base_url = "http://127.0.0.1:1/elsewhere"}, transport);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ((*model)->model_id(), row.default_model);
    // Compares pointers: the transport handed in must be the very one the model uses.
    EXPECT_EQ((*model)->http_client(), transport);
    EXPECT_EQ((*model)->shared_setting(), nullptr);
    EXPECT_EQ((*model)->optional_accessor(), nullptr);
    // The cast is unchecked, so each maker in the table must produce a model derived from
    // OpenAiCompatPreset. It gives access to the wrapped compatible provider, whose configuration
    // holds the vendor's settings.
    const auto& config = static_cast<OpenAiCompatPreset&>(**model).inner().config();
    EXPECT_EQ(config.provider_name, row.id);
    EXPECT_EQ(config.supports_model_listing, row.listing);
    EXPECT_TRUE(config.extra_headers.empty());
    EXPECT_TRUE(config.query_params.empty());

    auto reply = complete_with(**model);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->content, "hi");
    // The compatible provider's reply reading: its extras are kept.
    ASSERT_TRUE(reply->reasoning);
    EXPECT_EQ(reply->reasoning->text, "why");

    // A second call with a model named in the request, to be compared with the first, which relied
    // on the default.
    ModelRequest named = hello();
    named.model = "own-model";
    ASSERT_TRUE(complete_with(**model, named));

    const auto requests = transport->requests();
    // Stops the test before the indexing below if a call sent no request or more than one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, row.chat_url);
    EXPECT_EQ(requests[0].method, HttpMethod::Post);
    const HttpHeaders headers = {{"Content-Type", "application/json"},
                                 {"Authorization", "Bearer key-" + std::string(row.id)}};
    EXPECT_EQ(requests[0].headers, headers);
    EXPECT_TRUE(requests[0].query_params.empty());
    // Compared as text and not as parsed JSON, so key order and the absence of spaces and
    // additional fields are pinned too.
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"hello","role":"user"}],"model":")" +
                                    row.default_model + R"(","stream":false})");
    EXPECT_EQ(JsonValue::parse(*requests[1].body).at("model"), "own-model");
    // The name in the request applied to that request alone; the model still reports its default.
    EXPECT_EQ((*model)->model_id(), row.default_model);
  }
}

TEST(OpenAiPresets, OptionsModelAndKeys) {
  for (const auto& row : preset_rows()) {
    SCOPED_TRACE(row.id);
    {
      // A null value stands for an unset variable. The inner block ends this setting before the
      // next one begins.
      ScopedEnv env(row.variable, nullptr);
      auto model = row.make({}, nullptr);
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().message(), "authentication failed: no API key for " +
                                             std::string(row.id) + ": set the " + row.variable +
                                             " environment variable or pass api_key in options");
      // An explicit empty key is no key.
      auto empty = row.make({.api_key = ""}, nullptr);
      ASSERT_FALSE(empty);
      EXPECT_EQ(empty.error().message(), model.error().message());
    }
    ScopedEnv env(row.variable, "from-env");
    auto transport = scripted(ScriptedReply{.body = kReply});
    // An explicit key beats the environment. An empty model, unlike an empty key, counts as given
    // and does not fall back to the default, and it reaches the wire as "".
    auto model = row.make({.api_key = "explicit", .model = ""}, transport);
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)->model_id(), "");
    ASSERT_TRUE(complete_with(**model));
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Authorization header comes last, after Content-Type.
    EXPECT_EQ(requests[0].headers.back().second, "Bearer explicit");
    EXPECT_EQ(JsonValue::parse(*requests[0].body).at("model"), "");
    auto own = row.make({.model = "m-1"}, transport);
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)->model_id(), "m-1");
    // Built without a transport, a preset makes its own.
    auto fresh = row.make({}, nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_NE((*fresh)->http_client(), nullptr);
  }
}

// Sends each failing status through both a plain and a streaming call, since the two word their
// errors differently.
TEST(OpenAiPresets, FailuresNameThePreset) {
  for (const auto& row : preset_rows()) {
    SCOPED_TRACE(row.id);
    ScopedEnv env(row.variable, "k");
    struct Case {
      ScriptedReply reply;
      std::string complete;
      std::string stream;
    };
    // A streaming failure does not quote the response body: for 404 "gone" gives way to a fixed
    // text, and for 500 the place of "boom" stays empty, leaving two spaces. The request id is a
    // header and appears both ways. Only the 500 case carries the preset's id and URL; 401 and 404
    // map to general errors.
    const Case cases[] = {
        {{.status = 401},
         "authentication failed: authentication failed",
         "authentication failed: authentication failed"},
        {{.status = 404, .body = "gone"},
         "completion error: model not found: gone",
         "completion error: model not found: model not found"},
        {{.status = 500, .headers = {{"x-request-id", "req-500"}}, .body = R"({"message":"boom"})"},
         std::string(row.id) + " HTTP 500 at " + row.chat_url + ": boom (request-id=req-500)",
         std::string(row.id) + " HTTP 500 at " + row.chat_url + ":  (request-id=req-500)"},
    };
    for (const auto& c : cases) {
      // A new model and transport per case, so no scripted reply carries over. The plain and the
      // streaming call then share this one.
      auto model = row.make({}, scripted(c.reply));
      ASSERT_TRUE(model);
      auto reply = complete_with(**model);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.complete);
      EXPECT_EQ(stream_failure(**model), c.stream);
    }
  }
}

// The region is pasted into the host name of the endpoint, so it has to be a single valid host
// label.
TEST(OpenAiPresets, BedrockRegions) {
  ScopedEnv env("AWS_ACCESS_KEY_ID", "aws-key");
  struct Row {
    std::string region;
    std::string base_url;  // empty: the region is refused
  };
  // Letters keep their case, and a hyphen may stand inside but not at either end. The length limit
  // sits between 63 characters, accepted, and 64, refused, which is the DNS limit for one label.
  // Dots, slashes, '@', spaces, underscores, line breaks and non-ASCII bytes are refused, and so
  // is an empty region.
  const Row rows[] = {
      {"us-east-1", "https://bedrock-mantle.us-east-1.api.aws/v1"},
      {"AP-Northeast-2", "https://bedrock-mantle.AP-Northeast-2.api.aws/v1"},
      {"", ""},
      {"-us", ""},
      {"us-", ""},
      {std::string(64, 'a'), ""},
      {std::string(63, 'a'), "https://bedrock-mantle." + std::string(63, 'a') + ".api.aws/v1"},
      {"evil.example/x#", ""},
      {"us-east-1.attacker.example", ""},
      {"a@b", ""},
      {"a b", ""},
      {"eu_west", ""},
      {"r\xc3\xa9gion", ""},
      {"x\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.region);
    auto transport = scripted(ScriptedReply{.body = kReply});
    auto model = BedrockProvider::create({row.region, {}}, transport);
    if (row.base_url.empty()) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().kind(), LlmError::Kind::InvalidInput);
      // The printed message adds the prefix of its error kind, while the stored one just below has
      // none.
      EXPECT_EQ(model.error().message(),
                "invalid input: Bedrock region may only hold ASCII letters, digits and '-'");
      EXPECT_EQ(model.error().get<LlmError::InvalidInput>()->message,
                "Bedrock region may only hold ASCII letters, digits and '-'");
      // The refusal comes from create itself, before a request could go out.
      EXPECT_TRUE(transport->requests().empty());
      continue;
    }
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)->base_url(), row.base_url);
    // The wrapped provider must hold the same address, since its configuration is separate from
    // what the preset reports.
    EXPECT_EQ((*model)->inner().config().base_url, row.base_url);
    ASSERT_TRUE(complete_with(**model));
    EXPECT_EQ(transport->requests().at(0).url, row.base_url + "/chat/completions");
  }
  // A missing key is reported before the region is looked at.
  ScopedEnv unset("AWS_ACCESS_KEY_ID", nullptr);
  // Both the key and the region are unusable here, so the kind of error reveals which check ran
  // first.
  auto model = BedrockProvider::create({"bad/region", {}});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), LlmError::Kind::Auth);
}

}  // namespace

}  // namespace openai_presets_test
