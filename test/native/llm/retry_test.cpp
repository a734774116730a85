/*
 * Checks the retry policy itself, without a model or a timer: its default values, the choice
 * between policies set at several levels, and the delay computed for an attempt. Policies are
 * shared through pointers to const, so the level tests compare pointers to tell a shared policy
 * from an equal one. The delay tests first switch jitter off to get exact values, then check the
 * range and spread that jitter adds.
 */
#include "llm/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>

namespace retry_test {

using namespace std::chrono_literals;
using vornek::common::Duration;
using vornek::llm::RetryConfig;
using vornek::llm::RetryStack;
using vornek::llm::SharedRetryConfig;

namespace {
// Each call makes a separate object, so two policies differ as pointers even when their values are
// equal. The retry count serves as a label that tells them apart.
SharedRetryConfig policy(std::uint32_t max_retries) {
  return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = max_retries});
}
}  // namespace

TEST(RetryConfig, DefaultPolicyIsThreeRetriesFromOneSecondUpToThirty) {
  const RetryConfig config;
  EXPECT_EQ(config.max_retries, 3u);
  EXPECT_EQ(config.initial_delay_ms, 1000u);
  EXPECT_EQ(config.max_delay_ms, 30000u);
  EXPECT_TRUE(config.honor_retry_after);
  EXPECT_TRUE(config.jitter);
}

// The levels run from provider, the outermost, through pipeline and workflow to step, and a policy
// given with the call comes before them all.
TEST(RetryStack, ResolvesTheInnermostLevelThatIsSet) {
  const SharedRetryConfig provider = policy(1), pipeline = policy(2), workflow = policy(3),
                          step = policy(4), call = policy(5);
  struct Case {
    const char* name;
    RetryStack stack;
    SharedRetryConfig call_level;
    SharedRetryConfig expected;  // null: a fresh default policy
  };
  // Levels that are not set are skipped, not treated as an end: with only provider and workflow
  // set, the missing step and pipeline do not matter and workflow wins.
  const Case cases[] = {
      {"all levels", {provider, pipeline, workflow, step}, nullptr, step},
      {"no step", {provider, pipeline, workflow, nullptr}, nullptr, workflow},
      {"provider and workflow", {provider, nullptr, workflow, nullptr}, nullptr, workflow},
      {"provider and pipeline", {provider, pipeline, nullptr, nullptr}, nullptr, pipeline},
      {"provider only", {provider, nullptr, nullptr, nullptr}, nullptr, provider},
      {"call level first", {provider, pipeline, workflow, step}, call, call},
      {"call level on empty", {}, call, call},
      {"empty", {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedRetryConfig resolved = c.stack.resolve(c.call_level);
    // Even an empty stack must resolve to a policy. This stops the test before the null would be
    // dereferenced below.
    ASSERT_NE(resolved, nullptr);
    if (c.expected) {
      EXPECT_EQ(resolved, c.expected);  // the same shared policy, not a copy
    } else {
      // The default is a new object, so only its value can be compared.
      EXPECT_EQ(*resolved, RetryConfig{});
    }
  }
  // Each empty resolve makes its own default.
  EXPECT_NE(RetryStack{}.resolve(), RetryStack{}.resolve());
}

// Copying a stack copies the pointers, so both stacks refer to the same workflow policy, while
// setting a level on one leaves the other as it was.
TEST(RetryStack, CopiesShareThePolicies) {
  RetryStack stack;
  stack.workflow = policy(7);
  RetryStack copy = stack;
  copy.step = policy(9);  // a step sets its level on its own copy
  EXPECT_EQ(copy.workflow, stack.workflow);
  EXPECT_EQ(stack.resolve()->max_retries, 7u);
  EXPECT_EQ(copy.resolve()->max_retries, 9u);
}

// Attempts count from 0 and the back-off is the initial delay × 2^attempt, cut at the maximum.
TEST(RetryConfig, DelayWithoutJitterTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const RetryConfig plain{.jitter = false};
  const RetryConfig ignores_server{.honor_retry_after = false, .jitter = false};
  const RetryConfig zero{.initial_delay_ms = 0, .jitter = false};
  const RetryConfig uncapped{.initial_delay_ms = 3, .max_delay_ms = kMax, .jitter = false};
  const RetryConfig huge{.initial_delay_ms = kMax, .max_delay_ms = kMax, .jitter = false};
  // Holds a reference to its policy, so the policies above must outlive the table.
  struct Case {
    const char* name;
    const RetryConfig& config;
    std::uint32_t attempt;
    std::optional<std::uint64_t> retry_after_ms;
    Duration expected;
  };
  // With the defaults, attempt 4 gives 1000 × 16 = 16000 ms, and attempt 5 would give 32000 and is
  // cut to 30000. Attempts of 64 and more matter because 2^64 no longer fits a 64-bit number, yet
  // the result must still be the cap, or zero for a zero initial delay. A retry-after of 0 counts
  // as a given value and means no wait, unlike an absent one.
  const Case cases[] = {
      {"attempt 0", plain, 0, {}, 1000ms},
      {"attempt 1", plain, 1, {}, 2000ms},
      {"attempt 2", plain, 2, {}, 4000ms},
      {"attempt 3", plain, 3, {}, 8000ms},
      {"attempt 4", plain, 4, {}, 16000ms},
      {"attempt 5 capped", plain, 5, {}, 30000ms},
      {"attempt 63 capped", plain, 63, {}, 30000ms},
      {"attempt 64 capped", plain, 64, {}, 30000ms},
      {"attempt u32 max capped", plain, std::numeric_limits<std::uint32_t>::max(), {}, 30000ms},
      {"retry-after replaces the back-off", plain, 3, 1500, 1500ms},
      {"retry-after of zero", plain, 3, 0, 0ms},
      {"retry-after capped", plain, 0, 120000, 30000ms},
      {"retry-after ignored", ignores_server, 1, 120000, 2000ms},
      {"zero initial delay", zero, 0, {}, 0ms},
      {"zero initial delay, late attempt", zero, 70, {}, 0ms},
      {"no cap: 3 × 2^62 saturates the product", uncapped, 62, {}, Duration::max()},
      {"no cap: 3 × 2^10", uncapped, 10, {}, 3072ms},
      {"no cap, attempt 64", uncapped, 64, {}, Duration::max()},
      {"largest initial delay", huge, 0, {}, Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.delay_for_attempt(c.attempt, c.retry_after_ms), c.expected);
  }
}

// Each call draws its own percentage p from 0 to 25 and adds floor(delay × p / 100) whole
// milliseconds after the cap. With a capped delay of 100 ms the extra is p itself, so 10,000
// draws show each of the 26 values (a missing one has a chance below e^-390).
TEST(RetryConfig, JitterAddsAWholeQuarterAtMostAfterTheCap) {
  // The capped delay is the base before jitter, and both the bounds and the extras are measured
  // from it.
  struct Case {
    const char* name;
    RetryConfig config;
    std::uint32_t attempt;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint64_t capped_ms;
    std::size_t distinct_extras;  // 26 when every percentage gives its own extra
  };
  // A base of 4000 gives extras of 40 × p, so all 26 percentages stay distinct. A base of 3 gives
  // at most 3 × 25 / 100 = 0.75, which rounds down to 0 and leaves a single value. The retry-after
  // of 120000 is cut to 30000 first, and the extra then goes on top of the cap.
  const Case cases[] = {
      {"capped delay of 100", {.initial_delay_ms = 100}, 0, {}, 100, 26},
      {"retry-after above the cap", {}, 0, 120000, 30000, 26},
      {"default, attempt 2", {}, 2, {}, 4000, 26},
      {"3 ms: extras 0 or less than one", {.initial_delay_ms = 3}, 0, {}, 3, 1},
      {"zero delay stays zero", {.initial_delay_ms = 0}, 4, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint64_t> extras;
    for (int i = 0; i < 10'000; ++i) {
      const Duration delay = c.config.delay_for_attempt(c.attempt, c.retry_after_ms);
      // A fatal check, so a wrong delay stops the test at once instead of being reported up to
      // 10,000 times.
      ASSERT_EQ(delay % 1ms, 0ms);  // whole milliseconds
      const auto ms = static_cast<std::uint64_t>(delay / 1ms);
      // Has to come before the subtraction below, which is unsigned and would wrap round for a
      // smaller delay.
      ASSERT_GE(ms, c.capped_ms);
      ASSERT_LE(ms - c.capped_ms, c.capped_ms / 4);
      extras.insert(ms - c.capped_ms);
    }
    EXPECT_EQ(extras.size(), c.distinct_extras);
    // With all 26 values present, the smallest and largest extras must be the ends of the range,
    // for example 0 and 7500 for a base of 30000.
    if (c.distinct_extras == 26) {
      EXPECT_EQ(*extras.begin(), 0u);
      EXPECT_EQ(*extras.rbegin(), c.capped_ms / 4);
    }
  }
}

// The base is already at the largest duration, so any extra would go past it. The loop repeats the
// call because each one draws its own percentage, and the result must be the same whichever is
// drawn.
TEST(RetryConfig, JitterSaturatesAtTheLargestDuration) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const RetryConfig config{.initial_delay_ms = kMax, .max_delay_ms = kMax};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(config.delay_for_attempt(0), Duration::max());
}

}  // namespace retry_test
