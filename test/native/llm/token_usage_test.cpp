#include "llm/token_usage.hpp"

#include <gtest/gtest.h>

namespace token_usage_test {

using vornek::llm::TokenUsage;

namespace {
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
  total += TokenUsage{3, 5, 1, 1, 2, 3, 0};
  EXPECT_EQ(total, (TokenUsage{kMax, 10, kMax, 1, 2, 3, kMax}));
}

}  // namespace token_usage_test
