#pragma once
// Byte counts of the model manager: unsigned 64-bit, and every sum saturates, so that an absurd
// estimate makes a model too large for any pool instead of wrapping round to a small number.

#include <cstdint>
#include <limits>

namespace vornek::manager {

inline constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMiB = 1048576;

//! a + b, or kMaxBytes when that does not fit.
constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kMaxBytes - b ? kMaxBytes : a + b;
}

//! `bytes` rounded up to whole MiB (0 stays 0), or kMaxBytes when that does not fit: estimates
//! taken from a listing's file sizes are kept in whole MiB.
constexpr std::uint64_t round_up_to_mib(std::uint64_t bytes) noexcept {
  const std::uint64_t whole = bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
  return whole > kMaxBytes / kMiB ? kMaxBytes : whole * kMiB;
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
