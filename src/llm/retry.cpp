#include "llm/retry.hpp"

namespace vornek::llm {

SharedRetryConfig RetryStack::resolve(SharedRetryConfig call_level) const {
  if (call_level) return call_level;
  for (const SharedRetryConfig* level : {&step, &workflow, &pipeline, &provider}) {
    if (*level) return *level;
  }
  return std::make_shared<const RetryConfig>();
}

}  // namespace vornek::llm
