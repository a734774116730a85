#pragma once
// The full-vector identifier: the whole embedding, optionally projected onto fewer (or a common
// number of) dimensions by seeded Gaussian rows, stored at a chosen precision behind a 12-byte
// header that records the input size, the precision, the mode and the seed.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "memory/zarn/zarn_error.hpp"
#include "memory/zarn/zarn_profile.hpp"

namespace vornek::memory::zarn {

//! Header and body for the raw (unnormalised) `embedding` of 64 to 2048 components.
std::expected<std::vector<std::uint8_t>, ZarnError> full_vector_identifier(
    std::span<const float> embedding, const FullVectorProfile& profile);

//! `value` as IEEE half-precision bits: round to nearest, ties to even; too large is infinity.
std::uint16_t to_half_bits(float value) noexcept;

}  // namespace vornek::memory::zarn
