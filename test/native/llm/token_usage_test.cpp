/*
 * Checks how token usage is summed and how a request's duration is measured. Sums go field by
 * field and stop at the 32-bit limit, and a running total stays absent until a first usage
 * arrives. Timing is tested through a clock whose current time is a static variable, which has to
 * be set before from_elapsed reads it.
 */
#include "llm/token_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "llm/request_timing.hpp"

namespace token_usage_test {

using namespace std::chrono_literals;
using vornek::llm::RequestTiming;
using vornek::llm::TokenUsage;

namespace {
// The largest 32-bit value, where sums stop instead of wrapping to 0.
constexpr std::uint32_t kMax = 4'294'967'295u;
}

TEST(TokenUsage, StartsAtZeroAndAddsFieldByField) {
  EXPECT_EQ(TokenUsage{}, (TokenUsage{0, 0, 0, 0, 0, 0, 0}));
  TokenUsage total;
  total += TokenUsage{1, 2, 3, 4, 5, 6, 7};
  total += TokenUsage{10, 20, 30, 40, 50, 60, 70};
  // Distinct values per field: a field added into its neighbour shows up here.
  EXPECT_EQ(total, (TokenUsage{11, 22, 33, 44, 55, 66, 77}));
  EXPECT_EQ((TokenUsage{.prompt_tokens = 1} + TokenUsage{.completion_tokens = 1}),
            (TokenUsage{.prompt_tokens = 1, .completion_tokens = 1}));
}

TEST(TokenUsage, EachSumSaturatesOnItsOwn) {
  struct Case {
    std::uint32_t a, b, sum;
  };
  // The rows cover sums that land exactly on the limit, such as 2147483647 + 2147483648, and ones
  // just past it: 2147483648 doubled is 2^32, which would wrap to 0.
  const Case cases[] = {
      {kMax, 0, kMax},
      {kMax, 1, kMax},
      {kMax - 1, 1, kMax},
      {kMax, kMax, kMax},
      {2'147'483'648u, 2'147'483'648u, kMax},
      {2'147'483'647u, 2'147'483'648u, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(TokenUsage::saturating_add(c.a, c.b), c.sum);
    EXPECT_EQ(TokenUsage::saturating_add(c.b, c.a), c.sum);
  }
  // One field at its limit leaves the others counting.
  TokenUsage total{kMax - 1, 5, kMax, 0, 0, 0, kMax};
  // The first field would wrap to 1 without saturation: kMax - 1 + 3 is 2^32 + 1.
  total += TokenUsage{3, 5, 1, 1, 2, 3, 0};
  EXPECT_EQ(total, (TokenUsage{kMax, 10, kMax, 1, 2, 3, kMax}));
}

TEST(TokenUsage, AccumulateIntoARunningTotal) {
  const TokenUsage u{.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15};
  std::optional<TokenUsage> total;
  TokenUsage::accumulate(total, std::nullopt);
  EXPECT_EQ(total, std::nullopt);  // nothing added to nothing stays nothing
  TokenUsage::accumulate(total, u);
  EXPECT_EQ(total, u);
  TokenUsage::accumulate(total, u);
  // Positional values follow the field order: prompt, completion and total tokens come first.
  EXPECT_EQ(total, (TokenUsage{20, 10, 30, 0, 0, 0, 0}));
  TokenUsage::accumulate(total, std::nullopt);
  EXPECT_EQ(total, (TokenUsage{20, 10, 30, 0, 0, 0, 0}));
  // 20 + (kMax - 20) reaches the limit exactly, while the other fields add normally.
  TokenUsage::accumulate(total, TokenUsage{kMax - 20, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(total, (TokenUsage{kMax, 11, 32, 3, 4, 5, 6}));
  // A zero usage still makes an absent total present.
  std::optional<TokenUsage> zero_total;
  TokenUsage::accumulate(zero_total, TokenUsage{});
  EXPECT_EQ(zero_total, TokenUsage{});
}

// A clock that stands where the test puts it.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  // Together with the type aliases and now(), this gives the members the standard expects of a
  // clock, so the type can stand in for steady_clock.
  static constexpr bool is_steady = true;
  // Static, so it keeps its value between calls and rows until it is set again.
  static inline time_point current{};
  static time_point now() { return current; }
};

TEST(RequestTiming, FromElapsedTakesWholeMillisecondsOfTotalOnly) {
  struct Case {
    const char* name;
    FakeClock::duration elapsed;
    std::uint64_t total_ms;
  };
  const Case cases[] = {
      {"1.5 s", 1500ms, 1500},
      {"none", 0ns, 0},
      {"just under a millisecond", 999'999ns, 0},
      {"rounded down", 2s + 999'999ns, 2000},
      {"a day", 24h, 86'400'000},
      {"start in the future", -5ms, 0},
  };
  // Starting far from the epoch means a result taken from now() alone, not from the difference,
  // would fail.
  const FakeClock::time_point start = FakeClock::time_point{} + 1000h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::current = start + c.elapsed;
    EXPECT_EQ(RequestTiming::from_elapsed<FakeClock>(start),
              (RequestTiming{
                  .queue_ms = std::nullopt, .execution_ms = std::nullopt, .total_ms = c.total_ms}));
  }
  // The default clock is the monotonic one.
  const RequestTiming now = RequestTiming::from_elapsed(std::chrono::steady_clock::now() - 3s);
  ASSERT_TRUE(now.total_ms);
  // Only a lower bound, because real time passes between taking the start and measuring.
  EXPECT_GE(*now.total_ms, 3000u);
  EXPECT_FALSE(now.queue_ms || now.execution_ms);
}

}  // namespace token_usage_test
