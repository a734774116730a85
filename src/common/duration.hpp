#pragma once
// Durations as the engine passes them around: std::chrono::nanoseconds, built from the float
// seconds that JavaScript numbers and configuration files carry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vornek::common {

using Duration = std::chrono::nanoseconds;

class DurationError {
 public:
  enum class Kind : std::uint8_t {
    negative,        //!< below zero (negative zero is zero)
    too_big_or_nan,  //!< NaN, infinite, or beyond what a Duration holds (about 292 years)
  };

  static DurationError negative() { return DurationError(Kind::negative); }
  static DurationError too_big_or_nan() { return DurationError(Kind::too_big_or_nan); }

  Kind kind() const noexcept { return kind_; }
  //! The kind's fixed English message.
  std::string message() const;

  friend bool operator==(const DurationError&, const DurationError&) = default;

 private:
  explicit DurationError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

//! `seconds` as a Duration, rounded to the nearest nanosecond.
std::expected<Duration, DurationError> duration_from_secs_f64(double seconds);

//! `ms` milliseconds as a Duration; beyond what a Duration holds (about 292 years) the longest it
//! holds, never a wrapped short one.
Duration duration_from_millis_saturating(std::uint64_t ms) noexcept;

//! `duration` in seconds; exact up to about 104 days, then rounded to the nearest double.
double duration_as_secs_f64(Duration duration) noexcept;

//! A short text for logs: the largest unit that keeps the value at least 1 (s, ms, µs, ns) and
//! as many decimals as needed, without trailing zeros: "1.5s", "250ms", "3.2µs", "0ns".
//! A negative duration gets a leading '-'.
std::string format_duration(Duration duration);

}  // namespace vornek::common
