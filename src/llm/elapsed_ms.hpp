#pragma once
// Elapsed time in whole milliseconds, as the usage and timing records of model calls carry it.

#include <chrono>
#include <cstdint>

namespace vornek::llm {

//! `elapsed` in whole milliseconds, rounded down; 0 for a negative span. A signed 64-bit count
//! of nanoseconds always fits, so nothing saturates in practice.
inline std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

//! Whole milliseconds since `start` on the monotonic clock.
inline std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  return whole_milliseconds(std::chrono::steady_clock::now() - start);
}

}  // namespace vornek::llm
