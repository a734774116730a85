#pragma once
// SipHash. The response cache keys requests with SipHash-1-3 under an all-zero key, through
// OpenSSL's MAC interface, whose other round counts (2-4, the published reference) let the use of
// the library be checked against known vectors. Hash tables keyed by outside input hash with
// sip_hash_1_3, the same function computed inline: a MAC context per look-up costs far more.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vornek::common {

using SipHashKey = std::array<std::uint8_t, 16>;

//! The 64-bit SipHash-c-d of `bytes` under `key`, read little-endian from the eight output
//! bytes (as the reference implementation prints it). Never fails: a library that cannot
//! compute it is a broken installation and stops the process.
std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, const SipHashKey& key,
                       unsigned c_rounds, unsigned d_rounds);

//! SipHash-1-3 of `bytes` under `key`, computed inline; equal to sip_hash(bytes, key, 1, 3).
std::uint64_t sip_hash_1_3(std::string_view bytes, const SipHashKey& key) noexcept;

//! SipHash-1-3 with both 64-bit key halves zero.
inline std::uint64_t sip_hash_1_3_zero_key(std::span<const std::uint8_t> bytes) {
  return sip_hash(bytes, SipHashKey{}, 1, 3);
}

}  // namespace vornek::common
