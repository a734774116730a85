#pragma once
// RetryConfig, the retry policy of model calls and sub-steps, and RetryStack, the policies that
// the scopes around a call (provider, pipeline, workflow, step) may each carry.

#include <cstdint>
#include <memory>

namespace vornek::llm {

//! Immutable once made; shared by every scope that carries it (see SharedRetryConfig).
struct RetryConfig {
  std::uint32_t max_retries = 3;          //!< retries after the first attempt
  std::uint64_t initial_delay_ms = 1000;  //!< delay before the first retry
  std::uint64_t max_delay_ms = 30000;     //!< upper bound of the back-off before jitter
  bool honor_retry_after = true;          //!< a server's retry-after replaces the exponential delay
  bool jitter = true;                     //!< add a random 0 to 25 percent

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

using SharedRetryConfig = std::shared_ptr<const RetryConfig>;

//! One optional policy per scope, outermost first. Copies share the policies.
struct RetryStack {
  SharedRetryConfig provider;
  SharedRetryConfig pipeline;
  SharedRetryConfig workflow;
  SharedRetryConfig step;

  //! The policy a call uses: `call_level` when given, else the innermost scope that has one
  //! (step, workflow, pipeline, provider), else a new default policy. Never null.
  SharedRetryConfig resolve(SharedRetryConfig call_level = nullptr) const;
};

}  // namespace vornek::llm
