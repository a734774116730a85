// The retry wrapper: how often the inner model is called, what it waits in between, what it logs
// and what comes back, for one-shot completions and for opening streams.

#include "llm/retry_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../runtime/recorded_sleep.hpp"
#include "event_capture.hpp"
#include "scripted_model.hpp"

namespace retry_model_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek::llm;
using vornek::common::Duration;
using vornek::llm::testing::complete_once;
using vornek::llm::testing::EventCapture;
using vornek::llm::testing::request_saying;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedAnswer;
using vornek::llm::testing::ScriptedModel;
using vornek::llm::testing::ScriptedStreamAnswer;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::recording;
using vornek::runtime::testing::SleepLog;
using vornek::runtime::testing::value_of;

using Outcome = std::expected<ModelResponse, LlmError>;

LlmError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms) {
  ProviderHttpDetails details;
  details.provider = "acme";
  details.status = status;
  details.endpoint = "https://acme.test/v1";
  details.detail = "busy";
  details.retry_after_ms = retry_after_ms;
  return LlmError::provider_http(std::move(details));
}

// Flattens success and failure into one string, so a table row can state either outcome the same
// way. A response without content gives "ok " with nothing after it.
std::string shown(const Outcome& outcome) {
  return outcome ? "ok " + outcome->content.value_or("") : outcome.error().message();
}

}  // namespace

// Runs each row through a new wrapper and compares four things: the final outcome, the number of
// inner calls, the waits between them and the logged warnings.
TEST(RetryModel, CallsWaitsEventsAndOutcomeTable) {
  EventCapture events("warn");
  auto rt = make_runtime();
  // Jitter is off so that the waits are exact numbers, here 1 ms and then 2 ms.
  const RetryConfig plain{.max_retries = 2,
                          .initial_delay_ms = 1,
                          .max_delay_ms = 30000,
                          .honor_retry_after = true,
                          .jitter = false};
  // In each row the calls are one more than the waits, and there is one event per wait: the
  // wrapper waits and logs only when another attempt follows, so the last failure leaves neither.
  struct Row {
    const char* name;
    RetryConfig config;
    std::vector<Outcome> outcomes;  // answered in turn, the last one again and again
    std::size_t calls;
    std::vector<Duration> waits;
    std::vector<std::string> events;
    std::string outcome;
  };
  // Without a retry-after the wait is the initial delay doubled per attempt and then capped: 10,
  // 20 and 40 ms under a cap of 30 give 10, 20 and 30. A retry-after of 2000 takes the place of
  // the back-off of 7 but is still capped, so a maximum of 500 gives 500. Whether to retry at all
  // depends on the kind of error: the 404 carries a retry-after too and is still final.
  const Row rows[] = {
      {"success at once", plain, {response_saying("a")}, 1, {}, {}, "ok a"},
      {"always transient, two retries",
       plain,
       {std::unexpected(LlmError::timeout(1)), std::unexpected(LlmError::timeout(2)),
        std::unexpected(LlmError::timeout(3))},
       3,
       {1ms, 2ms},
       {"WARN vornek_llm::retry retrying after 1ms, attempt 1/2 attempt=1 max_retries=2 "
        "delay_ms=1 error=\"timed out after 1ms\"",
        "WARN vornek_llm::retry retrying after 2ms, attempt 2/2 attempt=2 max_retries=2 "
        "delay_ms=2 error=\"timed out after 2ms\""},
       "timed out after 3ms"},
      {"transient then success",
       plain,
       {std::unexpected(LlmError::request("reset")), response_saying("b")},
       2,
       {1ms},
       {"WARN vornek_llm::retry retrying after 1ms, attempt 1/2 attempt=1 max_retries=2 "
        "delay_ms=1 error=\"request failed: reset\""},
       "ok b"},
      {"no retries",
       RetryConfig{.max_retries = 0, .initial_delay_ms = 1, .jitter = false},
       {std::unexpected(LlmError::timeout(9))},
       1,
       {},
       {},
       "timed out after 9ms"},
      {"auth is final",
       plain,
       {std::unexpected(LlmError::auth("bad key"))},
       1,
       {},
       {},
       "authentication failed: bad key"},
      {"invalid input is final",
       plain,
       {std::unexpected(LlmError::invalid_input("x"))},
       1,
       {},
       {},
       "invalid input: x"},
      {"HTTP 404 is final",
       plain,
       {std::unexpected(http_error(404, 2000))},
       1,
       {},
       {},
       "acme HTTP 404 at https://acme.test/v1: busy"},
      {"429 with retry-after 2000 is honoured",
       RetryConfig{.max_retries = 1, .initial_delay_ms = 7, .jitter = false},
       {std::unexpected(http_error(429, 2000)), response_saying("c")},
       2,
       {2000ms},
       {"WARN vornek_llm::retry retrying after 2000ms, attempt 1/1 attempt=1 max_retries=1 "
        "delay_ms=2000 error=\"acme HTTP 429 at https://acme.test/v1: busy\""},
       "ok c"},
      {"retry-after capped at max_delay_ms",
       RetryConfig{.max_retries = 1, .initial_delay_ms = 7, .max_delay_ms = 500, .jitter = false},
       {std::unexpected(http_error(429, 2000)), response_saying("c")},
       2,
       {500ms},
       {"WARN vornek_llm::retry retrying after 500ms, attempt 1/1 attempt=1 max_retries=1 "
        "delay_ms=500 error=\"acme HTTP 429 at https://acme.test/v1: busy\""},
       "ok c"},
      {"retry-after not honoured: exponential",
       RetryConfig{
           .max_retries = 1, .initial_delay_ms = 7, .honor_retry_after = false, .jitter = false},
       {std::unexpected(http_error(429, 2000)), response_saying("c")},
       2,
       {7ms},
       {"WARN vornek_llm::retry retrying after 7ms, attempt 1/1 attempt=1 max_retries=1 "
        "delay_ms=7 error=\"acme HTTP 429 at https://acme.test/v1: busy\""},
       "ok c"},
      {"rate limited with retry-after",
       RetryConfig{.max_retries = 1, .initial_delay_ms = 7, .jitter = false},
       {std::unexpected(LlmError::rate_limited(1500)), std::unexpected(LlmError::timeout(1))},
       2,
       {1500ms},
       {"WARN vornek_llm::retry retrying after 1500ms, attempt 1/1 attempt=1 max_retries=1 "
        "delay_ms=1500 error=\"rate limited: retry after 1500ms\""},
       "timed out after 1ms"},
      {"503 without retry-after doubles per attempt",
       RetryConfig{.max_retries = 3, .initial_delay_ms = 10, .max_delay_ms = 30, .jitter = false},
       {std::unexpected(http_error(503, std::nullopt))},
       4,
       {10ms, 20ms, 30ms},
       {"WARN vornek_llm::retry retrying after 10ms, attempt 1/3 attempt=1 max_retries=3 "
        "delay_ms=10 error=\"acme HTTP 503 at https://acme.test/v1: busy\"",
        "WARN vornek_llm::retry retrying after 20ms, attempt 2/3 attempt=2 max_retries=3 "
        "delay_ms=20 error=\"acme HTTP 503 at https://acme.test/v1: busy\"",
        "WARN vornek_llm::retry retrying after 30ms, attempt 3/3 attempt=3 max_retries=3 "
        "delay_ms=30 error=\"acme HTTP 503 at https://acme.test/v1: busy\""},
       "acme HTTP 503 at https://acme.test/v1: busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new model per row starts its call count at 0 again, so the answers begin with the row's
    // first outcome.
    auto inner = ScriptedModel::in_turn("inner-1", row.outcomes);
    auto sleeps = std::make_shared<SleepLog>();
    // The recording sleep notes each wait in place of the runtime's timer, which lets the rows
    // with waits of 2000 ms state them exactly.
    auto model = RetryModel::create(inner, row.config, recording(sleeps));
    EXPECT_EQ(model->model_id(), "inner-1");
    const Outcome outcome = value_of(*rt, complete_once(model, request_saying("q")));
    EXPECT_EQ(shown(outcome), row.outcome);
    EXPECT_EQ(inner->calls(), row.calls);
    EXPECT_EQ(sleeps->waits, row.waits);
    // Taking the lines also empties the capture, so a row that expects no events is not disturbed
    // by those of the row before it.
    EXPECT_EQ(events.take(), row.events);
    // Every attempt saw the caller's request, although the model emptied each copy it got.
    for (const ModelRequest& seen : inner->requests()) EXPECT_EQ(seen, request_saying("q"));
  }
  rt.reset();
}

// The response of the inner model comes back as it was: every field, not only the content.
TEST(RetryModel, ResponseComesBackUnchanged) {
  auto rt = make_runtime();
  // Fills the optional fields as well, so that a wrapper which rebuilt the response from its
  // content alone would fail the comparison.
  ModelResponse full = response_saying("text", "gpt-x");
  full.finish_reason = "stop";
  full.cost = 0.25;
  full.usage = TokenUsage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7};
  // The default policy is enough here: the first answer succeeds, so no wait is ever computed.
  auto model = RetryModel::create(ScriptedModel::always("m", full), RetryConfig{});
  const Outcome outcome = value_of(*rt, complete_once(model, request_saying("q")));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, full);
  // Ends the runtime while the model still exists. Left to the end of the scope, the model would
  // be destroyed first, because it is declared after the runtime.
  rt.reset();
}

// With jitter the wait lies between the base and a quarter more.
TEST(RetryModel, JitterStaysWithinAQuarter) {
  auto rt = make_runtime();
  // Each answer is a transient error, so the wrapper uses up its 40 retries and the inner model is
  // called 41 times.
  auto inner = ScriptedModel::always("m", std::unexpected(LlmError::timeout(1)));
  auto sleeps = std::make_shared<SleepLog>();
  // With the initial delay equal to the maximum, doubling changes nothing and the base is 1000 ms
  // at each attempt. A quarter of that is 250, hence the upper bound of 1250.
  auto model = RetryModel::create(
      inner, RetryConfig{.max_retries = 40, .initial_delay_ms = 1000, .max_delay_ms = 1000},
      recording(sleeps));
  // The outcome is the last timeout and is dropped; only the recorded waits matter here.
  value_of(*rt, complete_once(model, request_saying("q")));
  ASSERT_EQ(sleeps->waits.size(), 40u);
  for (const Duration wait : sleeps->waits) {
    EXPECT_GE(wait, 1000ms);
    EXPECT_LE(wait, 1250ms);
  }
  rt.reset();
}

// Without a sleep of its own the wrapper really waits on the runtime's timer.
TEST(RetryModel, WaitsOnTheRuntimeTimer) {
  auto rt = make_runtime();
  auto inner =
      ScriptedModel::in_turn("m", {std::unexpected(LlmError::timeout(1)), response_saying("late")});
  // No sleep function is passed, so the wrapper falls back to its own. Jitter is off to keep the
  // expected wait at 60 ms.
  auto model = RetryModel::create(
      inner, RetryConfig{.max_retries = 1, .initial_delay_ms = 60, .jitter = false});
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = value_of(*rt, complete_once(model, request_saying("q")));
  // Only a lower bound is checked, since a busy machine may make the wait longer but must not make
  // it shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(shown(outcome), "ok late");
  rt.reset();
}

// A maximum of 2^53 ms (what JavaScript may pass) is far beyond what a wait can hold: it becomes
// the longest wait, logged as such, and the call really waits instead of wrapping round to none.
TEST(RetryModel, HugeMaximumDelaySaturates) {
  EventCapture events("warn");
  auto rt = make_runtime();
  const std::uint64_t two_53 = std::uint64_t{1} << 53;
  // Jitter stays on deliberately for the check: the extra is added to a delay that is already at
  // the limit, and the sum must not overflow either.
  const RetryConfig config{
      .max_retries = 1, .initial_delay_ms = two_53, .max_delay_ms = two_53, .jitter = true};
  // The same limit in whole milliseconds, rounded down, which is the number the warning has to
  // show.
  const auto longest_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());

  auto sleeps = std::make_shared<SleepLog>();
  auto inner = ScriptedModel::always("m", std::unexpected(LlmError::timeout(1)));
  // First half, with the recorded sleep: it returns without waiting out the enormous delay, so the
  // value handed to it can be compared.
  value_of(*rt, complete_once(RetryModel::create(inner, config, recording(sleeps)),
                              request_saying("q")));
  EXPECT_EQ(sleeps->waits, std::vector<Duration>{Duration::max()});
  const auto lines = events.take();
  ASSERT_EQ(lines.size(), 1u);
  // Looks for a part of the line only, since the fields and the error text follow it.
  EXPECT_NE(lines[0].find("retrying after " + std::to_string(longest_ms) + "ms, attempt 1/1"),
            std::string::npos)
      << lines[0];

  // On the real timer: the second attempt never comes while we look.
  auto real_inner = ScriptedModel::always("m", std::unexpected(LlmError::timeout(1)));
  // Started as a task rather than waited for, because this call would not finish within the life
  // of the test.
  auto task = vornek::runtime::spawn(
      *rt, complete_once(RetryModel::create(real_inner, config), request_saying("q")));
  // The first attempt has to be over before the pause below means anything, so the test waits for
  // it instead of assuming that the task has already run.
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return real_inner->calls() == 1; }));
  // Gives a wait that wrapped round to zero or a negative value time to show itself as a second
  // call.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(real_inner->calls(), 1u);
  // With one retry allowed, a second failure would have ended the task, so an unfinished task
  // confirms that it is still waiting.
  EXPECT_FALSE(task.is_finished());
  // Cancelling is the only practical way out of this wait.
  task.abort();
  EXPECT_FALSE(vornek::runtime::testing::finish(task).has_value());  // cancelled while waiting
  // Cancelling the wait must not be taken for its end: no further attempt follows.
  EXPECT_EQ(real_inner->calls(), 1u);
  rt.reset();
}

namespace {

// Opens a stream and writes down all it yields as one string, for instance "[a][error timed out
// after 77ms][b]", or "open failed: " with the message when there is no stream. The model is taken
// by value, so the coroutine keeps it alive until the stream is read out.
Awaitable<std::string> open_and_drain(std::shared_ptr<CompletionModel> model) {
  auto opening = model->stream(request_saying("s"));
  auto opened = co_await std::move(opening);
  if (!opened) co_return "open failed: " + opened.error().message();
  std::string seen;
  for (;;) {
    auto next = (*opened)->next();
    std::optional<CompletionStreamItem> item = co_await std::move(next);
    // An empty optional is the end of the stream, which differs from an item that holds an error.
    if (!item) break;
    // An error item does not stop the loop, so the result also shows whether the items behind it
    // still come through.
    seen +=
        *item ? "[" + (*item)->delta.value_or("") + "]" : "[error " + item->error().message() + "]";
  }
  co_return seen;
}

}  // namespace

// Retrying covers the step up to an opened stream. From there on errors belong to the caller, who
// may already have used earlier items.
TEST(RetryModel, StreamOpeningIsRetriedButNotItsItems) {
  EventCapture events("warn");
  auto rt = make_runtime();
  const RetryConfig config{.max_retries = 2, .initial_delay_ms = 5, .jitter = false};

  // Opening fails twice with a transient error, then opens a stream whose second item is an
  // error: that item reaches the caller and nothing is opened again.
  auto inner = std::make_shared<ScriptedModel>(
      "m", [](const ModelRequest&, std::size_t) { return ScriptedAnswer{response_saying("")}; },
      [](const ModelRequest&, std::size_t call) -> ScriptedStreamAnswer {
        // The call number starts at 0, so calls 0 and 1 fail with timeouts of 0 and 1 ms and call
        // 2 opens the stream. Those numbers come back in the logged errors, whereas the attempt in
        // the log counts from 1.
        if (call < 2) return std::unexpected(LlmError::timeout(call));
        return std::vector<CompletionStreamItem>{StreamChunk{.delta = "a"},
                                                 std::unexpected(LlmError::timeout(77)),
                                                 StreamChunk{.delta = "b"}};
      });
  auto sleeps = std::make_shared<SleepLog>();
  auto model = RetryModel::create(inner, config, recording(sleeps));
  // The item error is a timeout, the same kind that was retried while opening, yet it passes
  // through in its place between a and b.
  EXPECT_EQ(value_of(*rt, open_and_drain(model)), "[a][error timed out after 77ms][b]");
  // Two failed openings and the one that worked; a fourth call would mean the item error had led
  // to another opening.
  EXPECT_EQ(inner->calls(), 3u);
  // The stream path uses the same back-off as complete: 5 ms, then 5 × 2 = 10 ms.
  EXPECT_EQ(sleeps->waits, (std::vector<Duration>{5ms, 10ms}));
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{
                "WARN vornek_llm::retry stream: retrying after 5ms, attempt 1/2 attempt=1 "
                "max_retries=2 delay_ms=5 error=\"timed out after 0ms\"",
                "WARN vornek_llm::retry stream: retrying after 10ms, attempt 2/2 attempt=2 "
                "max_retries=2 delay_ms=10 error=\"timed out after 1ms\""}));

  // A final error while opening is returned after one call.
  auto refusing = std::make_shared<ScriptedModel>(
      "m", [](const ModelRequest&, std::size_t) { return ScriptedAnswer{response_saying("")}; },
      [](const ModelRequest&, std::size_t) -> ScriptedStreamAnswer {
        // An authentication error is not transient, so the two retries the policy allows stay
        // unused.
        return std::unexpected(LlmError::auth("no"));
      });
  EXPECT_EQ(value_of(*rt, open_and_drain(RetryModel::create(refusing, config, recording(sleeps)))),
            "open failed: authentication failed: no");
  EXPECT_EQ(refusing->calls(), 1u);
  // The two earlier warnings were already taken, so an empty capture means that this refusal
  // logged no retry.
  EXPECT_TRUE(events.take().empty());
  rt.reset();
}

}  // namespace retry_model_test
