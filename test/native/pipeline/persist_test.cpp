// The persist callbacks: a snapshot after every finished stage, first as a record, then as its
// compact JSON text; a failure is logged and the run goes on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace persist_test {

using namespace testing;

// What the two callbacks received, in order of arrival. It is held by shared pointer because the
// callbacks move into the run with the pipeline while the test keeps reading the result.
struct Persisted {
  std::mutex mutex;
  std::vector<PipelineSnapshot> snapshots;
  std::vector<std::string> texts;
};

// Stores the snapshot before it reports `failure`, so even a failing callback leaves a trace that
// the tests can count.
Awaitable<std::expected<void, PipelineError>> keep(std::shared_ptr<Persisted> into,
                                                   PipelineSnapshot snapshot,
                                                   std::optional<std::string> failure) {
  {
    // The inner block releases the lock before the result is produced.
    std::lock_guard lock(into->mutex);
    into->snapshots.push_back(std::move(snapshot));
  }
  if (failure) co_return std::unexpected(PipelineError::persist_failed(*failure));
  co_return std::expected<void, PipelineError>{};
}

Awaitable<std::expected<void, PipelineError>> keep_text(std::shared_ptr<Persisted> into,
                                                        std::string text) {
  // The lock may stay held to the end of the body because nothing is awaited while it is held.
  std::lock_guard lock(into->mutex);
  into->texts.push_back(std::move(text));
  co_return std::expected<void, PipelineError>{};
}

// Installs both callbacks on one record. `failure` reaches only the snapshot callback; the text
// callback always succeeds.
Pipeline persisting(Pipeline p, std::shared_ptr<Persisted> into,
                    std::optional<std::string> failure = std::nullopt) {
  p.on_persist = std::make_shared<const PersistFn>([into, failure](PipelineSnapshot snapshot) {
    return keep(into, std::move(snapshot), failure);
  });
  p.on_persist_json = std::make_shared<const PersistJsonFn>(
      [into](std::string text) { return keep_text(into, std::move(text)); });
  return p;
}

using PersistTest = PipelineTest;

TEST_F(PersistTest, EachFinishedStageIsPersistedAsARecordAndAsItsText) {
  auto into = std::make_shared<Persisted>();
  // A skipped stage counts as finished too, so two stages give two snapshots.
  Stage skipped = stage("skip", appends("-s"));
  skipped.condition =
      std::make_shared<const StageConditionFn>([](const PipelineRunState&) { return false; });
  Ran ran = run(persisting(pipeline_of({stage("a", appends("-a")), skipped}), into), "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  ASSERT_EQ(into->snapshots.size(), 2u);
  ASSERT_EQ(into->texts.size(), 2u);
  // Snapshot 0 follows "a" and holds one completed stage with index 1; snapshot 1 follows "skip"
  // and holds two with index 2.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PipelineSnapshot& s = into->snapshots[i];
    EXPECT_EQ(s.current_stage_index, i + 1);  // the next stage to run
    EXPECT_EQ(s.completed_stages.size(), i + 1);
    EXPECT_EQ(s.run_id, ran.outcome->run_id);
    EXPECT_EQ(s.current_iteration, 0u);
    // This is the input of the whole run, so it stays "in" even after "a" has produced "in-a".
    EXPECT_EQ(s.input.get(), "in");
    // The text at each position must be the serialised form of the record at the same position,
    // which also ties the order of the two callbacks together.
    EXPECT_EQ(into->texts[i], s.to_json().value());
  }
  EXPECT_TRUE(into->snapshots[1].completed_stages[1].skipped);
}

TEST_F(PersistTest, AFailingCallbackIsLoggedAndTheRunGoesOnWithoutTheTextCallback) {
  auto into = std::make_shared<Persisted>();
  Ran ran = run(persisting(pipeline_of({stage("a", appends("-a")), stage("b", appends("-b"))}),
                           into, "disk full"),
                "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  EXPECT_EQ(ran.outcome->final_output.get(), "in-a-b");
  // Both stages still offered their snapshot, but a failed snapshot callback keeps the text
  // callback from being called for that stage.
  EXPECT_EQ(into->snapshots.size(), 2u);
  EXPECT_TRUE(into->texts.empty());
  // Each of the two stages adds one match to both counts: the notice that the run continues, and
  // the error with its reason.
  EXPECT_EQ(ran.count_logged("persist callback failed (continuing)"), 2u);
  EXPECT_EQ(ran.count_logged("persist callback failed: disk full"), 2u);
}

TEST_F(PersistTest, ASnapshotTooDeepToReadBackIsNotWrittenAndTheRunGoesOn) {
  JsonValue deep = 0;
  // Each turn wraps the value in a one-element array. After 127 turns the log expected below
  // speaks of 128 levels, one more than the number of arrays.
  for (int i = 0; i < 127; ++i) deep = JsonValue::array({std::move(deep)});
  auto into = std::make_shared<Persisted>();
  // The stage answers a short string, so the run's input is the only deep value in the snapshot.
  Ran ran = run(persisting(pipeline_of({stage("a", answers("small"))}), into), deep);
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  // The record needs no JSON text, so its callback still receives the snapshot; only the text is
  // left out.
  EXPECT_EQ(into->snapshots.size(), 1u);
  EXPECT_TRUE(into->texts.empty());
  EXPECT_EQ(ran.count_logged("input nests 128 levels deep"), 1u);
}

}  // namespace persist_test
}  // namespace vornek::pipeline
