#pragma once
// SipHash. sip_hash_1_3, computed inline, keys the response cache (under an all-zero key) and the
// hash tables keyed by outside input: a MAC context per call costs far more. sip_hash goes
// through OpenSSL's MAC interface with any round counts, so that the inline function can be held
// equal to the library, itself checked against the published 2-4 vectors.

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
  return sip_hash_1_3(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), SipHashKey{});
}

}  // namespace vornek::common
