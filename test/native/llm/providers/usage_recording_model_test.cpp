/*
 * Runs one-shot and streamed completions through a usage recorder around a scripted model, and
 * compares the events at the emitter with ones built by hand. A test scripts the inner model,
 * makes the call through the wrapper, then checks three things: the caller's result, the event
 * count and the event's fields. A completion's event takes its counts and cost from the response,
 * while a stream's event is there as soon as the stream opens, with zero counts. The measured
 * latency is copied into the expected event, so that whole events can be compared.
 */
#include "llm/providers/usage_recording_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scripted_model.hpp"
#include "fake_transport.hpp"
#include "recording_emitter.hpp"

namespace usage_recording_model_test {

namespace {

using namespace vornek::llm;
using namespace std::chrono_literals;
using vornek::common::Uuid;
using vornek::llm::testing::RecordingEmitter;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedModel;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Built afresh at each call with the same content, so a test can compare the request the inner
// model received with another hello().
ModelRequest hello() {
  ModelRequest request;
  request.messages.push_back(ChatMessage{.role = ChatRole::User, .content = std::string("hi")});
  return request;
}

const Uuid kRunId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// The event a call of the wrapper below reports, but for its latency.
UsageEvent event_with(TokenUsage counts, std::optional<double> cost) {
  // The modality is left at the default of UsageEvent, which the reported events must match. The
  // counts are copied one by one, the total included, with no sum made here.
  UsageEvent event;
  event.provider = "my-provider";
  event.model = "scripted-model";
  event.prompt_tokens = counts.prompt_tokens;
  event.completion_tokens = counts.completion_tokens;
  event.total_tokens = counts.total_tokens;
  event.reasoning_tokens = counts.reasoning_tokens;
  event.cached_input_tokens = counts.cached_input_tokens;
  event.audio_input_tokens = counts.audio_input_tokens;
  event.audio_output_tokens = counts.audio_output_tokens;
  event.cost_usd = cost;
  event.run_id = kRunId;
  return event;
}

// The event's fields as a line, for readable failures.
std::string describe(const UsageEvent& e) {
  // Latency is left out. std::to_string writes six decimals, so 0.0125 reads 0.012500, and a
  // smaller difference in cost shows only in the == check that follows each use.
  return e.provider + " " + e.model + " " + std::string(modality_name(e.modality)) +
         (e.modality_custom ? "/" + *e.modality_custom : "") + " " +
         std::to_string(e.prompt_tokens) + "," + std::to_string(e.completion_tokens) + "," +
         std::to_string(e.total_tokens) + "," + std::to_string(e.reasoning_tokens) + "," +
         std::to_string(e.cached_input_tokens) + "," + std::to_string(e.audio_input_tokens) + "," +
         std::to_string(e.audio_output_tokens) + " images " + std::to_string(e.image_count) +
         " seconds " + std::to_string(e.audio_seconds) + "/" + std::to_string(e.video_seconds) +
         " cost " + (e.cost_usd ? std::to_string(*e.cost_usd) : "none") + " run " +
         e.run_id.to_string();
}

// `model` takes the two members above it, so it must be declared after them. The tests keep
// `inner` to script it once wrapped.
struct Wrapped {
  std::shared_ptr<ScriptedModel> inner = std::make_shared<ScriptedModel>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<UsageRecordingModel> model =
      UsageRecordingModel::create("my-provider", inner, emitter, kRunId);
};

TEST(UsageRecordingModel, OneEventPerSuccessfulCompletion) {
  // Seven different numbers, so a count put in the wrong field changes the comparison.
  const TokenUsage seven{.prompt_tokens = 1,
                         .completion_tokens = 2,
                         .total_tokens = 3,
                         .reasoning_tokens = 4,
                         .cached_input_tokens = 5,
                         .audio_input_tokens = 6,
                         .audio_output_tokens = 7};
  struct Row {
    const char* label;
    std::optional<TokenUsage> usage;
    std::optional<double> cost;
  };
  const Row rows[] = {
      {"counts and cost from the response", seven, 0.0125},
      {"no usage: every count 0, the cost still taken", std::nullopt, 0.25},
      {"no cost", seven, std::nullopt},
      {"neither", std::nullopt, std::nullopt},
  };
  auto runtime = make_runtime();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Wrapped w;
    ModelResponse reply;
    // Differs from the inner model's id, "scripted-model", which is what the event must carry.
    reply.model = "answered-by";
    reply.content = "hello";
    reply.usage = row.usage;
    reply.cost = row.cost;
    w.inner->reply = reply;
    w.inner->delay = 20ms;

    auto response = value_of(*runtime, w.model->complete(hello()));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*response, reply);
    ASSERT_EQ(w.inner->requests().size(), 1u);
    EXPECT_TRUE(w.inner->requests()[0] == hello());

    const auto events = w.emitter->events();
    ASSERT_EQ(events.size(), 1u);
    UsageEvent expected = event_with(row.usage.value_or(TokenUsage{}), row.cost);
    EXPECT_GE(events[0].latency_ms, 20u);
    expected.latency_ms = events[0].latency_ms;
    EXPECT_EQ(describe(events[0]), describe(expected));
    EXPECT_TRUE(events[0] == expected);
  }
}

TEST(UsageRecordingModel, AFailedCallReportsNothingAndPassesTheErrorOn) {
  auto runtime = make_runtime();
  Wrapped w;
  // complete answers `reply` and stream fails with `stream_failure`, so both paths are set up at
  // once and the one check of the emitter at the end covers both.
  w.inner->reply = std::unexpected(LlmError::rate_limited(1500));
  w.inner->stream_failure = LlmError::auth("bad key");

  auto completed = value_of(*runtime, w.model->complete(hello()));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().message(), "rate limited: retry after 1500ms");
  EXPECT_EQ(completed.error().retry_after_ms(), 1500u);
  auto streamed = value_of(*runtime, w.model->stream(hello()));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "authentication failed: bad key");
  EXPECT_TRUE(w.emitter->events().empty());
}

// The event is reported when the stream opens, before any chunk is read, and chunks are never
// counted.
TEST(UsageRecordingModel, OneEventPerOpenedStreamWithZeroCounts) {
  auto runtime = make_runtime();
  Wrapped w;
  // ScriptedModel waits before it hands out the stream, so the event's latency must include the
  // opening.
  w.inner->delay = 20ms;
  w.inner->items = {StreamChunk{.delta = "a"}, StreamChunk{.delta = "b"},
                    StreamChunk{.finish_reason = "stop"}};

  auto opened = value_of(*runtime, w.model->stream(hello()));
  ASSERT_TRUE(opened) << opened.error().message();
  auto events = w.emitter->events();
  ASSERT_EQ(events.size(), 1u);
  UsageEvent expected = event_with(TokenUsage{}, std::nullopt);
  EXPECT_GE(events[0].latency_ms, 20u);
  expected.latency_ms = events[0].latency_ms;
  EXPECT_EQ(describe(events[0]), describe(expected));
  EXPECT_TRUE(events[0] == expected);

  // The lambda captures nothing and takes the stream as a parameter: a coroutine copies its
  // parameters into its frame, but not a closure's captures. The pointer owns nothing, so `opened`
  // must outlive the read.
  const auto drain = [](CompletionStream* stream) -> Awaitable<std::vector<StreamChunk>> {
    std::vector<StreamChunk> chunks;
    while (true) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      // The outer check is the end of the stream, the inner one a failed item. Either stops the
      // read, so an error would show as a shorter list of chunks.
      if (!item || !*item) break;
      chunks.push_back(**item);
    }
    co_return chunks;
  };
  const auto chunks = value_of(*runtime, drain(opened->get()));
  EXPECT_EQ(chunks, (std::vector<StreamChunk>{StreamChunk{.delta = "a"}, StreamChunk{.delta = "b"},
                                              StreamChunk{.finish_reason = "stop"}}));
  // Reading to the end adds no second event.
  EXPECT_EQ(w.emitter->events().size(), 1u);
}

TEST(UsageRecordingModel, AnswersForItselfAndNotForTheInnerModel) {
  auto runtime = make_runtime();
  Wrapped w;
  w.inner->client = std::make_shared<ScriptedClient>();
  ASSERT_NE(w.inner->http_client(), nullptr);
  EXPECT_EQ(w.model->http_client(), nullptr);
  EXPECT_EQ(w.model->shared_setting(), nullptr);
  EXPECT_EQ(w.model->optional_accessor(), nullptr);
  EXPECT_EQ(w.model->model_id(), "scripted-model");

  // The model of an event is the inner model's id when the event is built.
  w.inner->id = "renamed";
  EXPECT_EQ(w.model->model_id(), "renamed");
  ASSERT_TRUE(value_of(*runtime, w.model->complete(hello())));
  ASSERT_EQ(w.emitter->events().size(), 1u);
  // The reply still names "scripted-model", as plain_response set it, so "renamed" can't have come
  // from the response.
  EXPECT_EQ(w.emitter->events()[0].model, "renamed");
}

}  // namespace

}  // namespace usage_recording_model_test
