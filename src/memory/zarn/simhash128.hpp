#pragma once
// The 128-bit SimHash of a vector over seeded random hyperplanes. Hyperplane i is the stream of
// normals keyed by the seed's 8 little-endian bytes and the byte i; bit i is set exactly when the
// single-precision sum of component × (normal rounded to single), in component order, is above
// zero. These bits are stored data: the sums are formed exactly as written, never fused.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace vornek::memory::zarn {

using Bits128 = unsigned __int128;

//! The seed of every memory's fingerprints ("ZARNSIMH"). Its hyperplanes are computed once, for
//! vectors of up to kCachedComponents components, and kept.
inline constexpr std::uint64_t kCachedHyperplaneSeed = 0x5A41524E53494D48ull;
inline constexpr std::size_t kCachedComponents = 2048;

//! How the cached hyperplanes' sums are formed: in AVX2's registers where the processor has
//! them (SSE2's otherwise), or in SSE2's, which every x86-64 has. The bits are the same; the
//! choice exists so that a test can compare the two on one machine.
enum class SimhashKernel { kAvx2, kPortable };

//! Bit i (0 the least significant) is hyperplane i's sign.
Bits128 simhash128(std::span<const float> vector, std::uint64_t seed,
                   SimhashKernel kernel = SimhashKernel::kAvx2);

//! How many bits of two SimHashes differ (0 to 128).
inline int differing_bits(Bits128 a, Bits128 b) noexcept {
  const Bits128 x = a ^ b;
  return std::popcount(static_cast<std::uint64_t>(x)) +
         std::popcount(static_cast<std::uint64_t>(x >> 64));
}

//! The 16 bytes of `bits`, most significant first.
std::array<std::uint8_t, 16> to_big_endian(Bits128 bits);

}  // namespace vornek::memory::zarn
