#pragma once
// RetryConfig, the retry policy of model calls and sub-steps, and RetryStack, the policies that
// the scopes around a call (provider, pipeline, workflow, step) may each carry.
//
// The wait between attempts is runtime::sleep(config.delay_for_attempt(...)): it suspends only
// the calling task, on the runtime's timer.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/duration.hpp"

namespace vornek::llm {

//! Immutable once made; shared by every scope that carries it (see SharedRetryConfig).
struct RetryConfig {
  std::uint32_t max_retries = 3;          //!< retries after the first attempt
  std::uint64_t initial_delay_ms = 1000;  //!< delay before the first retry
  std::uint64_t max_delay_ms = 30000;     //!< upper bound of the back-off before jitter
  bool honor_retry_after = true;          //!< a server's retry-after replaces the exponential delay
  bool jitter = true;                     //!< add a random 0 to 25 percent

  //! The wait before the next attempt, after attempt `attempt` (0-based) failed: the server's
  //! `retry_after_ms` when honoured and given, else `initial_delay_ms` doubled per attempt;
  //! capped at `max_delay_ms`; then, with `jitter`, plus a fresh random 0 to 25 percent of the
  //! capped delay in whole milliseconds (so it may pass the cap by a quarter). The arithmetic
  //! saturates instead of overflowing; a delay beyond what a Duration holds (about 292 years)
  //! is Duration::max(). Safe to call from any thread.
  common::Duration delay_for_attempt(std::uint32_t attempt,
                                     std::optional<std::uint64_t> retry_after_ms = {}) const;

  //! The back-off alone, in milliseconds: `initial_delay_ms` times 2^attempt (2^64 - 1 from
  //! attempt 64 on), saturating, capped at `max_delay_ms`; no retry-after, no jitter.
  std::uint64_t backoff_ms(std::uint64_t attempt) const noexcept;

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
