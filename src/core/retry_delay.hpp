#pragma once
// The retry policy of sub-workflow and sub-pipeline steps and the back-off between their
// attempts.

#include <cstdint>
#include <optional>

#include "common/duration.hpp"
#include "llm/retry.hpp"

namespace vornek::core {

//! The policy a sub-step's retry loop runs under: the step's own `step_retry`, else the
//! workflow, pipeline or provider level of `stack` (in that order), else a new default policy.
//! The stack's step level belongs to handler steps and is not consulted. Never null.
llm::SharedRetryConfig resolve_sub_step_retry(const llm::SharedRetryConfig& step_retry,
                                              const llm::RetryStack& stack);

//! The pause after attempt `attempt` (0-based) failed: `initial_delay_ms` doubled per attempt,
//! capped at `max_delay_ms` (all saturating, never overflowing), then with `jitter` scaled by a
//! percentage from -25 to +24 taken from the wall clock. At most Duration::max().
common::Duration retry_delay_for_attempt(const llm::RetryConfig& config, std::uint32_t attempt);

//! Wall-clock nanoseconds since the Unix epoch, as wide as the jitter formula reads them.
__extension__ typedef unsigned __int128 WallClockNanos;

//! retry_delay_for_attempt with the wall clock given: `wall_ns` is the time since the Unix
//! epoch, nullopt for a clock before the epoch (which takes -25 percent).
common::Duration retry_delay_for_attempt_at(const llm::RetryConfig& config, std::uint32_t attempt,
                                            std::optional<WallClockNanos> wall_ns);

}  // namespace vornek::core
