// The retrying back-end: how often the wrapped back-end is called, what it waits in between,
// what it logs and what comes back.

#include "memory/backends/retrying_backend.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../llm/event_capture.hpp"
#include "../runtime/async_support.hpp"
#include "../runtime/recorded_sleep.hpp"
#include "memory_fakes.hpp"

namespace retrying_backend_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek::memory;
using vornek::common::Duration;
using vornek::llm::RetryConfig;
using vornek::llm::testing::EventCapture;
using vornek::memory::testing::FakeBackend;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::recording;
using vornek::runtime::testing::SleepLog;
using vornek::runtime::testing::value_of;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each element makes one call to the fake fail, so the count decides how many calls fail before
// the fake answers. The error's message reads "backend error: down", which is also the default
// error text in warning below.
std::vector<MemoryError> down(std::size_t times) {
  return std::vector<MemoryError>(times, MemoryError::backend("down"));
}

StoredEntry entry_named(std::string id) {
  return StoredEntry{.id = std::move(id), .text = "some text", .text_simhash = 7};
}

// Runs one operation and shows its outcome as text: "ok" and the value, or the error's message.
template <class T>
Awaitable<std::string> shown(MemoryOutcome<T> call) {
  // The awaitable is taken by value and moved into co_await, so this coroutine owns it while it
  // runs.
  std::expected<T, MemoryError> outcome = co_await std::move(call);
  // The error has to be ruled out first, because the branches below dereference the outcome.
  if (!outcome) co_return outcome.error().message();
  // The test is made at compile time because a void outcome has no value to dereference. The last
  // branch takes what remains, so a T without a size() fails to compile there.
  if constexpr (std::is_void_v<T>) {
    co_return "ok";
  } else if constexpr (std::is_same_v<T, bool>) {
    co_return *outcome ? "ok true" : "ok false";
  } else if constexpr (std::is_same_v<T, std::size_t>) {
    co_return "ok " + std::to_string(*outcome);
  } else if constexpr (std::is_same_v<T, std::optional<StoredEntry>>) {
    // Two layers are unwrapped here: the outer one says the call succeeded, the inner one whether
    // an entry was found. An empty optional is thus a success, shown as "ok none".
    co_return *outcome ? "ok " + (*outcome)->id : "ok none";
  } else {
    co_return "ok " + std::to_string(outcome->size()) + " entries";
  }
}

// Builds the full expected log line, in which delay, attempt and retry limit appear twice: once in
// the message and once as fields. For "get", 1000, 1, 3 it holds "retrying after 1000ms, attempt
// 1/3" and then "attempt=1 max_retries=3 delay_ms=1000". The attempt counts from 1 here, while
// backoff_ms counts from 0.
std::string warning(const char* operation, std::uint64_t delay_ms, std::uint32_t attempt,
                    std::uint32_t max_retries, const char* error = "backend error: down") {
  const std::string delay = std::to_string(delay_ms);
  const std::string n = std::to_string(attempt);
  const std::string max = std::to_string(max_retries);
  return std::string("WARN vornek_memory::retry memory backend ") + operation +
         ": retrying after " + delay + "ms, attempt " + n + "/" + max + " attempt=" + n +
         " max_retries=" + max + " delay_ms=" + delay + " error=\"" + error + "\"";
}

}  // namespace

// The delay is the initial delay times 2^attempt, cut to the maximum. With 1000 and a maximum of
// 3000, attempt 1 gives 2000, and attempt 2 would give 4000 but is held at 3000. An initial delay
// of 0 stays 0 at every attempt.
TEST(RetryMemoryBackend, DelayScheduleTable) {
  struct Row {
    std::uint64_t initial;
    std::uint64_t max;
    std::uint64_t attempt;
    std::uint64_t delay;
  };
  const Row rows[] = {
      {1000, 30000, 0, 1000},
      {1000, 30000, 1, 2000},
      {1000, 30000, 2, 4000},
      {1000, 3000, 1, 2000},
      {1000, 3000, 2, 3000},
      {1000, 3000, 9, 3000},
      {0, 30000, 0, 0},
      {0, 30000, 70, 0},
      {1, kU64Max, 63, 1ull << 63},
      // From attempt 64 the multiplier is 2^64 - 1, so any delay but 0 reaches the cap.
      {1, kU64Max, 64, kU64Max},
      {1, 5000, 64, 5000},
      {1, 5000, 4'000'000'000, 5000},
      // A product past 64 bits saturates instead of wrapping to a small wait.
      {3, kU64Max, 63, kU64Max},
      {3, 7000, 63, 7000},
      {kU64Max, kU64Max, 1, kU64Max},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.initial << " " << row.max << " " << row.attempt);
    const RetryConfig config{.initial_delay_ms = row.initial, .max_delay_ms = row.max};
    EXPECT_EQ(config.backoff_ms(row.attempt), row.delay);
  }
}

TEST(RetryMemoryBackend, AttemptsWaitsEventsAndOutcomeTable) {
  EventCapture events("warn");
  auto rt = make_runtime();
  struct Row {
    const char* name;
    RetryConfig config;
    std::size_t failures;  // failed calls before the inner get answers
    // One more than the number of waits, since each wait is followed by another call and the last
    // call by none.
    std::size_t calls;
    std::vector<Duration> waits;
    std::vector<std::string> events;
    std::string outcome;
  };
  // The rows that use this pin the default settings: three retries, a first delay of 1000 ms and a
  // cap no lower than 4000 ms.
  const RetryConfig defaults{};
  const Row rows[] = {
      {"success at once", defaults, 0, 1, {}, {}, "ok none"},
      {"no retries", RetryConfig{.max_retries = 0}, 1, 1, {}, {}, "backend error: down"},
      {"default settings, always failing",
       defaults,
       9,
       4,
       {1000ms, 2000ms, 4000ms},
       {warning("get", 1000, 1, 3), warning("get", 2000, 2, 3), warning("get", 4000, 3, 3)},
       "backend error: down"},
      {"capped at max_delay_ms",
       RetryConfig{.max_retries = 5, .initial_delay_ms = 1000, .max_delay_ms = 3000},
       3,
       4,
       {1000ms, 2000ms, 3000ms},
       {warning("get", 1000, 1, 5), warning("get", 2000, 2, 5), warning("get", 3000, 3, 5)},
       "ok none"},
      {"0 ms waits are still logged",
       RetryConfig{.max_retries = 2, .initial_delay_ms = 0},
       5,
       3,
       {0ms, 0ms},
       {warning("get", 0, 1, 2), warning("get", 0, 2, 2)},
       "backend error: down"},
      {"a wait past the clock's range is the longest it holds",
       RetryConfig{.max_retries = 1, .initial_delay_ms = kU64Max, .max_delay_ms = kU64Max},
       1,
       2,
       {Duration::max()},
       {warning("get", kU64Max, 1, 1)},
       "ok none"},
  };
  // Each row gets its own fake and sleep log, so failures left unused, such as five of the nine in
  // the always failing row, cannot reach the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto inner = std::make_shared<FakeBackend>();
    inner->fail_next(down(row.failures));
    auto sleeps = std::make_shared<SleepLog>();
    // The recording sleep notes each wait in place of the timer; otherwise the row that expects
    // Duration::max() would not finish.
    auto retrying = RetryMemoryBackend::create(inner, row.config, recording(sleeps));
    EXPECT_EQ(value_of(*rt, shown(retrying->get("absent"))), row.outcome);
    EXPECT_EQ(inner->calls("get"), row.calls);
    EXPECT_EQ(sleeps->waits, row.waits);
    // The capture is shared by all rows, so its lines are taken once per row and compared with
    // that row's alone.
    EXPECT_EQ(events.take(), row.events);
  }
  rt.reset();
}

// From attempt 64 on every wait is the cap, however many retries there are.
TEST(RetryMemoryBackend, AttemptsFrom64WaitTheCap) {
  EventCapture events("warn");
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  // As many failures as retries: calls 1 to 70 fail and call 71, the last one allowed, answers.
  inner->fail_next(down(70));
  auto sleeps = std::make_shared<SleepLog>();
  auto retrying = RetryMemoryBackend::create(
      inner, RetryConfig{.max_retries = 70, .initial_delay_ms = 1, .max_delay_ms = 1ull << 62},
      recording(sleeps));
  EXPECT_EQ(value_of(*rt, shown(retrying->len())), "ok 0");
  // Stops the test on a wrong count, because the indexing below would otherwise read past the end.
  ASSERT_EQ(sleeps->waits.size(), 70u);
  // Index 10 is the eleventh wait: 1 ms * 2^10 = 1024 ms.
  EXPECT_EQ(sleeps->waits[10], 1024ms);
  // 2^62 ms is past the clock's range: the longest wait it holds.
  for (std::size_t attempt = 62; attempt < 70; ++attempt) {
    // Indexes 62 and 63 reach the cap by plain doubling, as 1 * 2^62 already equals it; the later
    // ones reach it through the saturated multiplier.
    EXPECT_EQ(sleeps->waits[attempt], Duration::max()) << attempt;
  }
  const std::vector<std::string> lines = events.take();
  ASSERT_EQ(lines.size(), 70u);
  // The log keeps the computed 2^62 ms even though the wait itself was shortened to what the clock
  // can hold. Index 69 is attempt 70 in the log's count.
  EXPECT_EQ(lines[69], warning("len", 1ull << 62, 70, 70));
  // The runtime is released while the back-ends are still alive. Left to the end of the scope it
  // would go after them, since it was declared before them.
  rt.reset();
}

// Each operation names itself in its warning, passes its arguments on at every attempt and hands
// back the inner answer.
TEST(RetryMemoryBackend, EveryOperationRetriesUnderItsOwnName) {
  EventCapture events("warn");
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  // Planting bypasses put, so it does not add to the two put calls expected below.
  inner->plant(StoredEntry{.id = "a", .text = "t", .bands = {"b1"}});
  auto retrying =
      RetryMemoryBackend::create(inner, RetryConfig{.max_retries = 1, .initial_delay_ms = 5},
                                 recording(std::make_shared<SleepLog>()));
  struct Row {
    const char* operation;
    std::function<Awaitable<std::string>()> call;
    std::string outcome;
  };
  // The order matters because all rows share one fake: list and len must run while "a" is the only
  // entry, and delete needs the "b" that put stored. The lambdas delay each call until its row has
  // queued a failure.
  const Row rows[] = {
      {"get", [&] { return shown(retrying->get("a")); }, "ok a"},
      {"list", [&] { return shown(retrying->list()); }, "ok 1 entries"},
      {"len", [&] { return shown(retrying->len()); }, "ok 1"},
      {"search_by_bands", [&] { return shown(retrying->search_by_bands({"b1"}, 9)); },
       "ok 1 entries"},
      {"put", [&] { return shown(retrying->put(entry_named("b"))); }, "ok"},
      {"delete", [&] { return shown(retrying->remove("b")); }, "ok true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    inner->fail_next(down(1));
    EXPECT_EQ(value_of(*rt, row.call()), row.outcome);
    // One failed call and one that answers. The count runs on across rows, so each operation may
    // appear in only one row.
    EXPECT_EQ(inner->calls(row.operation), 2u);
    EXPECT_EQ(events.take(), std::vector<std::string>{warning(row.operation, 5, 1, 1)});
  }
  const auto queries = inner->band_queries();
  // The fake records the failed query as well as the repeated one. Without this check an empty
  // list would pass the loop below unnoticed.
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& [bands, limit] : queries) {
    EXPECT_EQ(bands, std::vector<std::string>{"b1"});
    EXPECT_EQ(limit, 9u);
  }
  rt.reset();
}

// None, false and 0 are answers, not failures.
TEST(RetryMemoryBackend, EmptyAnswersAreNotRetried) {
  EventCapture events("warn");
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  auto retrying =
      RetryMemoryBackend::create(inner, RetryConfig{}, recording(std::make_shared<SleepLog>()));
  EXPECT_EQ(value_of(*rt, shown(retrying->get("x"))), "ok none");
  EXPECT_EQ(value_of(*rt, shown(retrying->remove("x"))), "ok false");
  EXPECT_EQ(value_of(*rt, shown(retrying->len())), "ok 0");
  EXPECT_EQ(value_of(*rt, shown(retrying->list())), "ok 0 entries");
  // Four operations with one call each; a retried empty answer would raise the total.
  EXPECT_EQ(inner->total_calls(), 4u);
  EXPECT_TRUE(events.take().empty());
  rt.reset();
}

// A put that fails once is repeated with the same entry, which ends up stored once.
TEST(RetryMemoryBackend, RepeatedPutStoresTheEntryOnce) {
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  inner->fail_next(down(1));
  auto retrying =
      RetryMemoryBackend::create(inner, RetryConfig{}, recording(std::make_shared<SleepLog>()));
  const StoredEntry entry{.id = "e",
                          .text = "remember me",
                          .zarn = "z",
                          .simhash_hex = "00",
                          .text_simhash = 3,
                          .bands = {"b"}};
  EXPECT_EQ(value_of(*rt, shown(retrying->put(entry))), "ok");
  // The failed attempt is recorded too. If the wrapper moved the entry into its first call, the
  // second one here would no longer equal the original.
  EXPECT_EQ(inner->puts_seen(), (std::vector<StoredEntry>{entry, entry}));
  EXPECT_EQ(inner->entries(), std::vector<StoredEntry>{entry});
  rt.reset();
}

// is_empty is the wrapper's own len: retried like it.
TEST(RetryMemoryBackend, IsEmptyRetriesLikeLen) {
  EventCapture events("warn");
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  inner->fail_next(down(2));
  auto sleeps = std::make_shared<SleepLog>();
  auto retrying =
      RetryMemoryBackend::create(inner, RetryConfig{.max_retries = 3}, recording(sleeps));
  EXPECT_EQ(value_of(*rt, shown(retrying->is_empty())), "ok true");
  // The fake counts these calls as len, and the warnings below name len too. Two fail, and the
  // third finds 0 entries, hence "ok true".
  EXPECT_EQ(inner->calls("len"), 3u);
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{warning("len", 1000, 1, 3), warning("len", 2000, 2, 3)}));
  rt.reset();
}

// Without a test clock the wait is the runtime's timer, and it really passes.
TEST(RetryMemoryBackend, WaitsOnTheRuntimeTimer) {
  auto rt = make_runtime();
  auto inner = std::make_shared<FakeBackend>();
  inner->fail_next(down(2));
  // No sleep function is passed, so the default one is used.
  auto retrying =
      RetryMemoryBackend::create(inner, RetryConfig{.max_retries = 2, .initial_delay_ms = 20});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(*rt, shown(retrying->len())), "ok 0");
  // The two waits are 20 ms and 40 ms, 60 ms together. Only a lower bound is checked, since a
  // timer may fire late on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  rt.reset();
}

}  // namespace retrying_backend_test
