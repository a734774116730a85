#pragma once
// SipHash with a chosen number of rounds, through OpenSSL's MAC interface. The response cache
// keys requests with SipHash-1-3 under an all-zero key; other round counts (2-4, the published
// reference) exist so that the use of the library can be checked against known vectors.

#include <array>
#include <cstdint>
#include <span>

namespace vornek::common {

using SipHashKey = std::array<std::uint8_t, 16>;

//! The 64-bit SipHash-c-d of `bytes` under `key`, read little-endian from the eight output
//! bytes (as the reference implementation prints it). Never fails: a library that cannot
//! compute it is a broken installation and stops the process.
std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, const SipHashKey& key,
                       unsigned c_rounds, unsigned d_rounds);

//! SipHash-1-3 with both 64-bit key halves zero.
inline std::uint64_t sip_hash_1_3_zero_key(std::span<const std::uint8_t> bytes) {
  return sip_hash(bytes, SipHashKey{}, 1, 3);
}

}  // namespace vornek::common
