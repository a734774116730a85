#include "llm/providers/openai_tts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/providers/openai.hpp"
#include "scripted_transport.hpp"

namespace openai_tts_test {

namespace {

using namespace vornek::llm;
using namespace std::chrono_literals;
using vornek::llm::testing::failing;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeVendor;

std::shared_ptr<OpenAiProvider> provider_at(std::string base_url, std::string key,
                                            std::shared_ptr<HttpClient> client) {
  return std::make_shared<OpenAiProvider>(std::move(key), std::move(base_url), "gpt-x",
                                          std::move(client));
}

std::expected<AudioResult, LlmError> speak(std::shared_ptr<OpenAiProvider> provider,
                                           SpeechRequest request) {
  auto runtime = make_runtime();
  return value_of(*runtime, OpenAiTts::text_to_speech(std::move(provider), std::move(request)));
}

TEST(OpenAiTts, RequestBodies) {
  struct Row {
    const char* label;
    SpeechRequest request;
    std::string body;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"defaults; language never sent",
       SpeechRequest{.text = "hi", .language = "fr"},
       R"({"input":"hi","model":"tts-1","response_format":"mp3","voice":"alloy"})"},
      {"request values; speed widened from 32 bits",
       SpeechRequest{.text = "hi",
                     .voice = "nova",
                     .voice_url = "https://v/ref.wav",
                     .speed = 1.1f,
                     .model = "tts-1-hd"},
       R"({"input":"hi","model":"tts-1-hd","response_format":"mp3","speed":1.100000023841858,)"
       R"("voice":"nova","voice_url":"https://v/ref.wav"})"},
      {"NaN speed is null", SpeechRequest{.text = "", .speed = nan},
       R"({"input":"","model":"tts-1","response_format":"mp3","speed":null,"voice":"alloy"})"},
      {"infinite speed is null", SpeechRequest{.text = "x", .speed = -inf},
       R"({"input":"x","model":"tts-1","response_format":"mp3","speed":null,"voice":"alloy"})"},
      {"parameters replace keys and add new ones",
       SpeechRequest{.text = "hi",
                     .model = "mine",
                     .parameters = nlohmann::json{{"model", "theirs"},
                                                  {"response_format", "wav"},
                                                  {"extra", {1, 2}}}},
       R"({"extra":[1,2],"input":"hi","model":"theirs","response_format":"wav","voice":"alloy"})"},
      {"parameters that are not an object change nothing",
       SpeechRequest{.text = "hi", .parameters = nlohmann::json::array({1})},
       R"({"input":"hi","model":"tts-1","response_format":"mp3","voice":"alloy"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto client = scripted(ScriptedReply{.body = "AUDIO"});
    ASSERT_TRUE(speak(provider_at("https://api.test/v1", "sk-1", client), row.request));
    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, row.body);
  }
}

TEST(OpenAiTts, UrlAndHeaders) {
  struct Row {
    const char* label;
    std::string base_url;
    std::string key;
    std::string url;
    HttpHeaders headers;
  };
  const Row rows[] = {
      {"plain base", "https://api.test/v1", "sk-1", "https://api.test/v1/audio/speech",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}}},
      {"every trailing slash cut", "https://api.test/v1///", "sk-1",
       "https://api.test/v1/audio/speech",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}}},
      {"an empty key sends no Authorization", "http://127.0.0.1:1/", "",
       "http://127.0.0.1:1/audio/speech", {{"Content-Type", "application/json"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto client = scripted(ScriptedReply{.body = "AUDIO"});
    ASSERT_TRUE(speak(provider_at(row.base_url, row.key, client), SpeechRequest{.text = "t"}));
    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::Post);
    EXPECT_EQ(requests[0].url, row.url);
    EXPECT_EQ(requests[0].headers, row.headers);
    EXPECT_TRUE(requests[0].query_params.empty());
  }
}

TEST(OpenAiTts, ReplyBecomesOneBase64Audio) {
  struct Row {
    const char* label;
    HttpHeaders headers;
    std::string body;
    std::string mime;  //!< what MediaType::from_mime is given
    std::string base64;
  };
  const Row rows[] = {
      {"no content type: audio/mpeg", {}, std::string("ID3\0\xff", 5), "audio/mpeg", "SUQzAP8="},
      {"the first content type, any letter case",
       {{"X-A", "1"}, {"CONTENT-TYPE", "audio/wav"}, {"Content-Type", "audio/ogg"}},
       "RIFF",
       "audio/wav",
       "UklGRg=="},
      {"an empty content type is taken as is", {{"content-type", ""}}, "ab", "", "YWI="},
      {"an empty body", {{"Content-Type", "audio/mpeg"}}, "", "audio/mpeg", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto client = scripted(ScriptedReply{.headers = row.headers, .body = row.body});
    auto audio = speak(provider_at("https://api.test", "k", client), SpeechRequest{.text = "t"});
    ASSERT_TRUE(audio) << audio.error().message();
    ASSERT_EQ(audio->audio.size(), 1u);
    const GeneratedAudio& one = audio->audio[0];
    EXPECT_EQ(one.media.base64, row.base64);
    EXPECT_EQ(one.media.url, std::nullopt);
    EXPECT_EQ(one.media.raw_content, std::nullopt);
    EXPECT_EQ(one.media.file_size, row.body.size());
    EXPECT_TRUE(one.media.media_type == MediaType::from_mime(row.mime));
    EXPECT_EQ(one.media.metadata.get(), nlohmann::json::object());
    EXPECT_EQ(one.duration_seconds, std::nullopt);
    EXPECT_EQ(one.sample_rate, std::nullopt);
    EXPECT_EQ(one.channels, std::nullopt);
    EXPECT_EQ(audio->timing.queue_ms, std::nullopt);
    EXPECT_EQ(audio->timing.execution_ms, std::nullopt);
    ASSERT_TRUE(audio->timing.total_ms.has_value());
    EXPECT_LT(*audio->timing.total_ms, 10'000u);
    EXPECT_EQ(audio->cost, std::nullopt);
    EXPECT_EQ(audio->usage, std::nullopt);
    EXPECT_EQ(audio->audio_seconds, 0);
    EXPECT_EQ(audio->metadata.get(), nlohmann::json::object());
  }
}

TEST(OpenAiTts, FailedReplies) {
  struct Row {
    const char* label;
    ScriptedReply reply;
    LlmError::Kind kind;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;
  };
  const Row rows[] = {
      {"401", {.status = 401, .body = "bad key"}, LlmError::Kind::Auth,
       "authentication failed: authentication failed", std::nullopt},
      {"429 with a delay", {.status = 429, .headers = {{"Retry-After", "2.5"}}},
       LlmError::Kind::RateLimited, "rate limited: retry after 2500ms", 2500},
      {"429 without one", {.status = 429}, LlmError::Kind::RateLimited, "rate limited",
       std::nullopt},
      {"404 is no missing model here", {.status = 404, .body = "nope"},
       LlmError::Kind::ProviderHttp, "openai HTTP 404 at https://api.test/audio/speech: nope",
       std::nullopt},
      {"500 with details",
       {.status = 500,
        .headers = {{"x-request-id", "r-1"}},
        .body = R"({"error":{"message":"exploded"}})"},
       LlmError::Kind::ProviderHttp,
       "openai HTTP 500 at https://api.test/audio/speech: exploded (request-id=r-1)", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto audio =
        speak(provider_at("https://api.test/", "k", scripted(row.reply)), SpeechRequest{.text = "t"});
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().kind(), row.kind);
    EXPECT_EQ(audio.error().message(), row.message);
    EXPECT_EQ(audio.error().retry_after_ms(), row.retry_after_ms);
  }
  auto audio = speak(provider_at("https://api.test", "k", failing(LlmError::request("refused"))),
                     SpeechRequest{.text = "t"});
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "request failed: refused");
}

std::shared_ptr<HttpClient> real_client() {
  HttpClientConfig config;
  config.request_timeout = 10s;
  return DefaultHttpClient::from_config(config);
}

// The same exchange over a real connection to the loopback fake.
TEST(FakeVendorOpenAiSpeech, SpeaksOverTheWire) {
  FakeVendor vendor;
  const std::string mp3("ID3\x04\x00\xff\xfb", 7);
  vendor.reply("POST", "/v1/audio/speech", 200, mp3, {{"Content-Type", "audio/mpeg"}});
  vendor.reply("POST", "/v1/audio/speech", 401, R"({"error":{"message":"invalid api key"}})");
  auto provider = provider_at(vendor.base_url() + "/v1/", "sk-live", real_client());
  auto audio = speak(provider, SpeechRequest{.text = "héllo", .speed = 0.5f});
  ASSERT_TRUE(audio) << audio.error().message();
  EXPECT_EQ(audio->audio.at(0).media.base64, "SUQzBAD/+w==");
  EXPECT_EQ(audio->audio.at(0).media.file_size, 7u);
  auto refused = speak(provider_at(vendor.base_url() + "/v1", "", real_client()),
                       SpeechRequest{.text = "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authentication failed: authentication failed");

  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/audio/speech");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-live");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            (nlohmann::json{{"model", "tts-1"},
                            {"input", "héllo"},
                            {"voice", "alloy"},
                            {"response_format", "mp3"},
                            {"speed", 0.5}}));
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

}  // namespace

}  // namespace openai_tts_test
