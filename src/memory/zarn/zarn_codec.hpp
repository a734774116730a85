#pragma once
// The Zarn identifier codec: an embedding as a short printable identifier (a header naming the
// profile, then its body, in base32hex), the band keys cut from a 16-byte SimHash, and the
// Hamming distance of two Mini128 identifiers.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/zarn/zarn_error.hpp"
#include "memory/zarn/zarn_profile.hpp"

namespace vornek::memory::zarn {

//! The identifier of `embedding` (64 to 2048 finite components) under `profile`.
std::expected<std::string, ZarnError> encode(std::span<const float> embedding,
                                             const ZarnProfile& profile);

//! `count` keys of 16 / count bytes each, in order; none when `count` does not divide 16.
std::vector<std::string> bands(std::span<const std::uint8_t, 16> simhash, std::uint8_t count);

//! How many of the 128 SimHash bits of two Mini128 identifiers differ (0 to 128).
std::expected<std::uint32_t, ZarnError> similarity(std::string_view a, std::string_view b);

//! The 16 SimHash bytes a Mini128 identifier carries.
using Mini128Bits = std::array<std::uint8_t, 16>;

//! The SimHash bytes of one identifier, checked as similarity() checks each of its two: for
//! comparing one identifier with many without decoding it again each time. similarity(a, b)
//! succeeds exactly when this succeeds for both.
std::expected<Mini128Bits, ZarnError> mini128_bits(std::string_view text);

//! How many bits of two SimHashes differ (0 to 128).
std::uint32_t differing_bits(const Mini128Bits& a, const Mini128Bits& b);

}  // namespace vornek::memory::zarn
