#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/retry_delay.hpp"

using namespace std::chrono_literals;
using vornek::common::Duration;
using vornek::core::retry_delay_for_attempt;
using vornek::core::retry_delay_for_attempt_at;
using vornek::core::WallClockNanos;
using vornek::llm::RetryConfig;
using vornek::llm::RetryStack;
using vornek::llm::SharedRetryConfig;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

RetryConfig no_jitter(std::uint64_t initial_ms, std::uint64_t max_ms) {
  return RetryConfig{.initial_delay_ms = initial_ms, .max_delay_ms = max_ms, .jitter = false};
}

}  // namespace

TEST(RetryDelay, DoublesUpToTheCapAndSaturates) {
  struct Case {
    const char* name;
    RetryConfig config;
    std::uint32_t attempt;
    Duration expected;
  };
  const Case cases[] = {
      {"first retry", no_jitter(1000, 3000), 0, 1000ms},
      {"second retry", no_jitter(1000, 3000), 1, 2000ms},
      {"capped", no_jitter(1000, 3000), 2, 3000ms},
      {"stays capped", no_jitter(1000, 3000), 3, 3000ms},
      {"attempt 63 saturates the base", no_jitter(2, 5000), 63, 5000ms},
      {"attempt 64", no_jitter(1000, 3000), 64, 3000ms},
      {"last attempt index", no_jitter(1000, 3000), std::numeric_limits<std::uint32_t>::max(),
       3000ms},
      {"huge initial delay", no_jitter(kU64Max, 3000), 0, 3000ms},
      {"zero initial delay", no_jitter(0, 3000), 70, 0ms},
      {"nothing fits a duration", no_jitter(kU64Max, kU64Max), 5, Duration::max()},
      {"just beyond a duration in ns", no_jitter(9'223'372'036'855, kU64Max), 0, Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_for_attempt(c.config, c.attempt), c.expected);
  }
}

TEST(RetryDelay, JitterTakesItsPercentageFromTheWallClock) {
  const RetryConfig config{.initial_delay_ms = 1000, .max_delay_ms = 30000};
  struct Case {
    const char* name;
    std::optional<WallClockNanos> wall_ns;
    Duration expected;
  };
  const Case cases[] = {
      {"t = 1 gives -18 %", WallClockNanos{1}, 820ms},
      {"t = 10^18 + 7 gives +24 %", WallClockNanos{1'000'000'000'000'000'007ULL}, 1240ms},
      {"product wraps modulo 2^128 (+3 %)", WallClockNanos{1} << 127, 1030ms},
      {"clock before the epoch gives -25 %", std::nullopt, 750ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_for_attempt_at(config, 0, c.wall_ns), c.expected);
  }

  // Any clock reading stays inside the band, and the band's ends are reached.
  Duration lowest = Duration::max(), highest = Duration::zero();
  for (WallClockNanos t = 1'700'000'000'000'000'000ULL; t < 1'700'000'000'000'000'200ULL; ++t) {
    const Duration d = retry_delay_for_attempt_at(config, 1, t);
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  EXPECT_EQ(lowest, 1500ms);
  EXPECT_EQ(highest, 2480ms);
  for (int i = 0; i < 100; ++i) {
    const Duration d = retry_delay_for_attempt(config, 2);
    EXPECT_GE(d, 3000ms);
    EXPECT_LE(d, 4960ms);
  }
}

TEST(RetryDelay, JitterOnHugeDelaysNeitherOverflowsNorTurnsNegative) {
  const RetryConfig config{.initial_delay_ms = kU64Max, .max_delay_ms = kU64Max};
  for (const std::optional<WallClockNanos> t :
       {std::optional<WallClockNanos>{}, std::optional<WallClockNanos>{1},
        std::optional<WallClockNanos>{1'000'000'000'000'000'007ULL}}) {
    EXPECT_EQ(retry_delay_for_attempt_at(config, 100, t), Duration::max());
  }
}

TEST(SubStepRetryPolicy, OwnThenWorkflowThenPipelineThenProviderNeverTheStepLevel) {
  const auto policy = [](std::uint32_t n) {
    return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = n});
  };
  const SharedRetryConfig provider = policy(1), pipeline = policy(2), workflow = policy(3),
                          ctx_step = policy(4), own = policy(5);
  struct Case {
    const char* name;
    SharedRetryConfig own;
    RetryStack stack;
    SharedRetryConfig expected;  // null: a new default policy
  };
  const Case cases[] = {
      {"own first", own, {provider, pipeline, workflow, ctx_step}, own},
      {"workflow", nullptr, {provider, pipeline, workflow, ctx_step}, workflow},
      {"pipeline", nullptr, {provider, pipeline, nullptr, ctx_step}, pipeline},
      {"provider", nullptr, {provider, nullptr, nullptr, ctx_step}, provider},
      {"context step level ignored", nullptr, {nullptr, nullptr, nullptr, ctx_step}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedRetryConfig resolved = vornek::core::resolve_sub_step_retry(c.own, c.stack);
    ASSERT_NE(resolved, nullptr);
    if (c.expected) {
      EXPECT_EQ(resolved, c.expected);
    } else {
      EXPECT_EQ(*resolved, RetryConfig{});
    }
  }
}
