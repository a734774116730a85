#include "llm/retry.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace retry_test {

using vornek::llm::RetryConfig;
using vornek::llm::RetryStack;
using vornek::llm::SharedRetryConfig;

namespace {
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

TEST(RetryStack, ResolvesTheInnermostLevelThatIsSet) {
  const SharedRetryConfig provider = policy(1), pipeline = policy(2), workflow = policy(3),
                          step = policy(4), call = policy(5);
  struct Case {
    const char* name;
    RetryStack stack;
    SharedRetryConfig call_level;
    SharedRetryConfig expected;  // null: a fresh default policy
  };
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
    ASSERT_NE(resolved, nullptr);
    if (c.expected) {
      EXPECT_EQ(resolved, c.expected);  // the same shared policy, not a copy
    } else {
      EXPECT_EQ(*resolved, RetryConfig{});
    }
  }
  // Each empty resolve makes its own default.
  EXPECT_NE(RetryStack{}.resolve(), RetryStack{}.resolve());
}

TEST(RetryStack, CopiesShareThePolicies) {
  RetryStack stack;
  stack.workflow = policy(7);
  RetryStack copy = stack;
  copy.step = policy(9);  // a step sets its level on its own copy
  EXPECT_EQ(copy.workflow, stack.workflow);
  EXPECT_EQ(stack.resolve()->max_retries, 7u);
  EXPECT_EQ(copy.resolve()->max_retries, 9u);
}

}  // namespace retry_test
