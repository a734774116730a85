/*
 * Wraps a scripted embedder in a usage recorder and checks what the caller gets back and which
 * events reach the emitter. A test sets the reply and delay on the inner embedder, runs embed
 * through the wrapper on a runtime, then reads the recorded texts and events. The inner embedder
 * and the emitter stay shared with the wrapper, so they can be scripted or read after it is built.
 * The last test covers the conversion of a duration to whole milliseconds on its own.
 */
#include "llm/providers/usage_recording_embedding_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "recording_emitter.hpp"
#include "llm/elapsed_ms.hpp"
#include "runtime/time.hpp"
#include "scripted_transport.hpp"

namespace usage_recording_embedding_model_test {

namespace {

using namespace vornek::llm;
using namespace std::chrono_literals;
using vornek::common::Uuid;
using vornek::llm::testing::RecordingEmitter;
using vornek::llm::testing::scripted;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// An embedding model that answers a scripted reply after a delay and keeps the texts it got.
class ScriptedEmbedder : public EmbeddingModel {
 public:
  // Returned by copy, so repeated calls get the same answer; left alone, it is a success.
  std::expected<EmbeddingResponse, LlmError> reply = EmbeddingResponse{};
  std::chrono::milliseconds delay = 0ms;
  std::shared_ptr<HttpClient> client;
  std::vector<std::vector<std::string>> calls;

  std::string model_id() const override { return "inner-embedder"; }
  std::size_t dimensions() const override { return 384; }
  Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override {
    // Kept before the wait and the reply, so a call that goes on to fail is recorded too.
    calls.push_back(texts);
    if (delay > 0ms) {
      auto waiting = vornek::runtime::sleep(delay);
      co_await std::move(waiting);
    }
    co_return reply;
  }
  std::shared_ptr<HttpClient> http_client() const override { return client; }
};

// The dereference needs the parse to succeed, so the text must stay a valid UUID.
const Uuid kRun = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Members are initialised in declaration order and `model` is built from the two above it, so it
// must stay last.
struct Wrapped {
  std::shared_ptr<ScriptedEmbedder> inner = std::make_shared<ScriptedEmbedder>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<UsageRecordingEmbeddingModel> model =
      UsageRecordingEmbeddingModel::create("my-provider", inner, emitter, kRun);
};

TEST(UsageRecordingEmbeddingModel, OneEventPerSuccessfulEmbed) {
  struct Row {
    const char* label;
    std::optional<TokenUsage> usage;
    std::optional<double> cost;
    std::uint32_t prompt, total, cached;
  };
  // Only what was read in counts: completion, reasoning and audio counts of the response are
  // not an embedding's and stay 0.
  const TokenUsage all{.prompt_tokens = 11,
                       .completion_tokens = 2,
                       .total_tokens = 13,
                       .reasoning_tokens = 4,
                       .cached_input_tokens = 5,
                       .audio_input_tokens = 6,
                       .audio_output_tokens = 7};
  const Row rows[] = {
      {"usage and cost", all, 0.002, 11, 13, 5},
      {"no usage: every count 0", std::nullopt, 0.5, 0, 0, 0},
      {"no cost", all, std::nullopt, 11, 13, 5},
  };
  auto runtime = make_runtime();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Wrapped w;
    // The reply names another model than the embedder's id, so the event check shows which of the
    // two is reported.
    EmbeddingResponse reply{.embeddings = {{1.0f, 2.0f}},
                            .model = "answered-by",
                            .usage = row.usage,
                            .cost = row.cost,
                            .metadata = {}};
    w.inner->reply = reply;
    w.inner->delay = 20ms;
    auto response = value_of(*runtime, w.model->embed({"a", "b"}));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*response, reply);
    EXPECT_EQ(w.inner->calls, (std::vector<std::vector<std::string>>{{"a", "b"}}));

    const auto events = w.emitter->events();
    ASSERT_EQ(events.size(), 1u);
    UsageEvent expected{.provider = "my-provider",
                        .model = "inner-embedder",
                        .modality = Modality::Embedding,
                        .prompt_tokens = row.prompt,
                        .total_tokens = row.total,
                        .cached_input_tokens = row.cached,
                        .cost_usd = row.cost,
                        .run_id = kRun};
    // The latency can't be foreseen, so it is bounded and then copied into `expected` for the full
    // comparison. The 20ms delay gives the lower bound; the upper one would catch a wrong unit, as
    // 20ms counted in microseconds reads 20,000.
    EXPECT_GE(events[0].latency_ms, 20u);
    EXPECT_LT(events[0].latency_ms, 10'000u);
    expected.latency_ms = events[0].latency_ms;
    EXPECT_TRUE(events[0] == expected);
  }
}

TEST(UsageRecordingEmbeddingModel, AFailedEmbedReportsNothingAndPassesTheErrorOn) {
  auto runtime = make_runtime();
  Wrapped w;
  w.inner->reply = std::unexpected(LlmError::rate_limited(2500));
  auto response = value_of(*runtime, w.model->embed({"a"}));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "rate limited: retry after 2500ms");
  EXPECT_EQ(response.error().retry_after_ms(), 2500u);
  EXPECT_TRUE(w.emitter->events().empty());
}

TEST(UsageRecordingEmbeddingModel, AnswersForItselfAndNotForTheInnerModel) {
  Wrapped w;
  w.inner->client = scripted();
  // Without a client in the inner model, the null expected of the wrapper below would prove
  // nothing.
  ASSERT_NE(w.inner->http_client(), nullptr);
  EXPECT_EQ(w.model->model_id(), "inner-embedder");
  EXPECT_EQ(w.model->dimensions(), 384u);
  EXPECT_EQ(w.model->http_client(), nullptr);
  EXPECT_EQ(w.model->shared_setting(), nullptr);
  EXPECT_EQ(w.model->optional_accessor(), nullptr);
}

TEST(ElapsedMilliseconds, RoundsDownToWholeMilliseconds) {
  // 1,999,900,000ns is 1999.9ms: rounding to nearest would give 2000, cutting gives 1999. A
  // negative duration gives 0 rather than wrapping round to a huge unsigned count.
  EXPECT_EQ(whole_milliseconds(1'999'900'000ns), 1999u);
  EXPECT_EQ(whole_milliseconds(999'999ns), 0u);
  EXPECT_EQ(whole_milliseconds(1ms), 1u);
  EXPECT_EQ(whole_milliseconds(-5ms), 0u);
}

}  // namespace

}  // namespace usage_recording_embedding_model_test
