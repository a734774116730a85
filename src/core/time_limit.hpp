#pragma once
// Arithmetic on time limits that cannot overflow. A limit is a common::Duration (signed 64-bit
// nanoseconds); callers that take float seconds convert with common::duration_from_secs_f64,
// which refuses NaN, infinities and values too large. What remains to guard here: a negative
// limit, and a deadline beyond the clock's range (the limit then works as no limit at all).

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/duration.hpp"

namespace vornek::core {

//! `duration` in whole milliseconds, fractions dropped; a negative duration gives 0.
constexpr std::uint64_t whole_millis(common::Duration duration) noexcept {
  return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1'000'000);
}

//! `limit`, or zero when it is negative.
constexpr common::Duration non_negative(common::Duration limit) noexcept {
  return limit < common::Duration::zero() ? common::Duration::zero() : limit;
}

//! The instant `limit` after `now`; none when it lies beyond what the clock can hold, which
//! means there is no effective deadline. A negative limit counts as zero.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, common::Duration limit) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(non_negative(limit));
  if (step > Clock::time_point::max() - now) return std::nullopt;
  return now + step;
}

}  // namespace vornek::core
