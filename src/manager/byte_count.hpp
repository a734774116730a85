#pragma once
// Byte counts of the model manager: unsigned 64-bit, and every sum saturates, so that an absurd
// estimate makes a model too large for any pool instead of wrapping round to a small number.

#include <cstdint>
#include <limits>

namespace vornek::manager {

inline constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

//! a + b, or kMaxBytes when that does not fit.
constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kMaxBytes - b ? kMaxBytes : a + b;
}

//! `gib` × 2^30 as a byte count: fractions cut toward zero, negative values and NaN give 0,
//! values beyond the range (infinity included) kMaxBytes.
constexpr std::uint64_t bytes_from_gib(double gib) noexcept {
  const double bytes = gib * 1073741824.0;
  if (!(bytes > 0)) return 0;                             // also NaN
  if (bytes >= 18446744073709551616.0) return kMaxBytes;  // 2^64
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace vornek::manager
