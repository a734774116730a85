// Batch completion: order of the outcomes, how many calls run at once and in which order they
// start, and the usage and cost totals.

#include "llm/batch_completion.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "scripted_model.hpp"

namespace batch_completion_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek::llm;
using vornek::llm::testing::request_saying;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedAnswer;
using vornek::llm::testing::ScriptedModel;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

//! Answers the request saying "rN" with answers[N].
std::shared_ptr<ScriptedModel> model_answering(std::vector<ScriptedAnswer> answers) {
  // The answer is chosen by the request's text, not by the call number, so answers stay tied to
  // their requests whatever order the calls start in. "r3" picks answers[3]; an index beyond the
  // list makes at() throw. The list is captured by copy, since the model outlives this function's
  // argument.
  return std::make_shared<ScriptedModel>("m", [answers](const ModelRequest& request, std::size_t) {
    const std::string tag = request.messages.front().content.as_text().value_or("r0");
    return answers.at(std::stoul(tag.substr(1)));
  });
}

std::vector<ModelRequest> requests_for(std::size_t n) {
  std::vector<ModelRequest> requests;
  for (std::size_t i = 0; i < n; ++i) requests.push_back(request_saying("r" + std::to_string(i)));
  return requests;
}

// Takes its arguments by value, so the coroutine's frame owns them and they last across its
// suspensions, even when the caller passes temporaries.
Awaitable<BatchResult> run_batch(std::shared_ptr<CompletionModel> model,
                                 std::vector<ModelRequest> requests, std::size_t limit) {
  auto batch = complete_batch(std::move(model), std::move(requests), limit);
  BatchResult result = co_await std::move(batch);
  co_return result;
}

// A failed call gets an entry as well, such as "error: timed out after 5ms", so entry i still
// belongs to request i.
std::vector<std::string> shown(const BatchResult& result) {
  std::vector<std::string> out;
  for (const auto& outcome : result.responses)
    out.push_back(outcome ? outcome->content.value_or("") : "error: " + outcome.error().message());
  return out;
}

// Keeps the journal's order and drops the "end" lines; substr(6) cuts off "start ", so "start r3"
// becomes "r3".
std::vector<std::string> starts_of(const std::vector<std::string>& journal) {
  std::vector<std::string> starts;
  for (const auto& line : journal)
    if (line.starts_with("start ")) starts.push_back(line.substr(6));
  return starts;
}

}  // namespace

TEST(CompleteBatch, AnEmptyListCallsNothing) {
  auto rt = make_runtime();
  auto model = model_answering({});
  for (std::size_t limit : {0u, 1u, 4u}) {
    const BatchResult result = value_of(*rt, run_batch(model, {}, limit));
    EXPECT_TRUE(result.responses.empty());
    // With no calls the totals are absent, not zero.
    EXPECT_FALSE(result.total_usage);
    EXPECT_FALSE(result.total_cost);
  }
  EXPECT_EQ(model->calls(), 0u);
  // rt is declared first, so without this it would be the last local destroyed; the reset lets go
  // of it while the model is still there.
  rt.reset();
}

// Each row runs five requests whose delays are given; the journal shows when each started and
// ended, and the model how many ran at once.
TEST(CompleteBatch, ConcurrencyAndOrderTable) {
  auto rt = make_runtime();
  struct Row {
    const char* name;
    // 0 means no limit.
    std::size_t limit;
    std::vector<std::chrono::milliseconds> delays;
    // The smaller of the limit and the five requests: limit 9 still gives 5, and so does limit 0.
    std::size_t max_in_flight;
    std::vector<std::string> journal;  // empty: only the start order is checked
  };
  const std::vector<std::string> started_in_order{"r0", "r1", "r2", "r3", "r4"};
  const Row rows[] = {
      // Later requests finish first; the outcomes still come in input order.
      {"no limit, later ones faster",
       0,
       {100ms, 80ms, 60ms, 40ms, 20ms},
       5,
       {"start r0", "start r1", "start r2", "start r3", "start r4", "end r4", "end r3", "end r2",
        "end r1", "end r0"}},
      {"limit 1 runs them one after another",
       1,
       {20ms, 1ms, 10ms, 0ms, 5ms},
       1,
       {"start r0", "end r0", "start r1", "end r1", "start r2", "end r2", "start r3", "end r3",
        "start r4", "end r4"}},
      {"limit 2 of 5", 2, {60ms, 10ms, 30ms, 5ms, 20ms}, 2, {}},
      {"limit 5 of 5 starts all",
       5,
       {50ms, 40ms, 30ms, 20ms, 10ms},
       5,
       {"start r0", "start r1", "start r2", "start r3", "start r4", "end r4", "end r3", "end r2",
        "end r1", "end r0"}},
      {"limit 9 of 5 starts all",
       9,
       {50ms, 40ms, 30ms, 20ms, 10ms},
       5,
       {"start r0", "start r1", "start r2", "start r3", "start r4", "end r4", "end r3", "end r2",
        "end r1", "end r0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ScriptedAnswer> answers;
    for (std::size_t i = 0; i < row.delays.size(); ++i)
      answers.push_back({response_saying("a" + std::to_string(i)), row.delays[i]});
    auto model = model_answering(answers);
    const BatchResult result = value_of(*rt, run_batch(model, requests_for(5), row.limit));
    EXPECT_EQ(shown(result), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
    EXPECT_EQ(model->calls(), 5u);
    EXPECT_EQ(model->max_in_flight(), row.max_in_flight);
    EXPECT_EQ(starts_of(model->journal()), started_in_order);
    // The row with limit 2 leaves its journal out because two of its ends fall close together. r1
    // ends at about 10 ms, r2 at 40, r3 at 45 and r4 at 65, while r0 ends at 60, so the order of
    // the last two would depend on timing.
    if (!row.journal.empty()) {
      EXPECT_EQ(model->journal(), row.journal);
    }
  }
  rt.reset();
}

TEST(CompleteBatch, TotalsTable) {
  auto rt = make_runtime();
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Builds a successful answer without a delay; an absent usage or cost stays absent in the
  // response, so the rows can tell it from zero.
  auto with = [](std::string content, std::optional<TokenUsage> usage, std::optional<double> cost) {
    ModelResponse response = response_saying(std::move(content));
    response.usage = usage;
    response.cost = cost;
    return ScriptedAnswer{response};
  };
  const ScriptedAnswer failure{std::unexpected(LlmError::timeout(5))};
  // Seven different counts, so adding one field into another would show: twice this is 2, 4, 6 and
  // so on up to 14.
  const TokenUsage small{1, 2, 3, 4, 5, 6, 7};
  // Added to `small`, the first count becomes kMax - 1 + 1 = kMax, while the third would be kMax -
  // 2 + 3 = kMax + 1 and has to stop at kMax. The second gives an ordinary 12.
  const TokenUsage big{kMax - 1, 10, kMax - 2, 0, 0, 0, 1};  // the first fits exactly
  struct Row {
    const char* name;
    std::size_t limit;
    std::vector<ScriptedAnswer> answers;
    std::vector<std::string> outcomes;
    // Present as soon as one response carries usage, and absent when none does; the cost below
    // follows the same rule, so a lone 0.0 is a total.
    std::optional<TokenUsage> usage;
    std::optional<double> cost;
  };
  const Row rows[] = {
      {"no usage, no cost, one failure",
       0,
       {with("a", std::nullopt, std::nullopt), failure, with("c", std::nullopt, std::nullopt)},
       {"a", "error: timed out after 5ms", "c"},
       std::nullopt,
       std::nullopt},
      {"some costs",
       0,
       {with("a", std::nullopt, 0.5), with("b", std::nullopt, std::nullopt),
        with("c", std::nullopt, 0.25)},
       {"a", "b", "c"},
       std::nullopt,
       0.75},
      {"a single cost of 0.0 is a total",
       0,
       {with("a", std::nullopt, 0.0)},
       {"a"},
       std::nullopt,
       0.0},
      {"a failure adds nothing",
       2,
       {with("a", small, 1.0), failure, with("c", small, 2.0)},
       {"a", "error: timed out after 5ms", "c"},
       TokenUsage{2, 4, 6, 8, 10, 12, 14},
       3.0},
      {"usage saturates instead of wrapping",
       0,
       {with("a", big, std::nullopt), with("b", small, std::nullopt),
        with("c", std::nullopt, std::nullopt)},
       {"a", "b", "c"},
       TokenUsage{kMax, 12, kMax, 4, 5, 6, 8},
       std::nullopt},
      // With one permit, the failing first request gives its permit back.
      {"a failure first, limit 1",
       1,
       {failure, with("b", small, 0.5), with("c", std::nullopt, std::nullopt)},
       {"error: timed out after 5ms", "b", "c"},
       small,
       0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = model_answering(row.answers);
    const BatchResult result =
        value_of(*rt, run_batch(model, requests_for(row.answers.size()), row.limit));
    EXPECT_EQ(shown(result), row.outcomes);
    EXPECT_EQ(result.total_usage, row.usage);
    EXPECT_EQ(result.total_cost, row.cost);
  }
  rt.reset();
}

// Cancelling the batch cancels the calls still running; nothing is left behind.
TEST(CompleteBatch, CancellingTheCallerCancelsTheCalls) {
  auto rt = make_runtime();
  std::vector<ScriptedAnswer> answers;
  // Ten seconds is longer than the five that finish() is given below, so the task can end in time
  // only because it was aborted.
  for (int i = 0; i < 4; ++i) answers.push_back({response_saying("a"), 10s});
  auto model = model_answering(answers);
  auto task = vornek::runtime::spawn(*rt, run_batch(model, requests_for(4), 2));
  // Both permits must be in use before the abort; aborting earlier could end the batch before a
  // call had started, and the test would not show that running calls are cancelled.
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return model->calls() == 2; }));
  task.abort();
  const auto outcome = vornek::runtime::testing::finish(task, 5s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  // The two waiting for a permit never started.
  std::this_thread::sleep_for(50ms);
  // Had the aborted calls handed their permits to the waiting requests, the count would have risen
  // above 2 during the pause.
  EXPECT_EQ(model->calls(), 2u);
  rt.reset();
}

}  // namespace batch_completion_test
