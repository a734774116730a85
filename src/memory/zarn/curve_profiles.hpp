#pragma once
// The Morton and Hilbert identifiers: the leading components of the unit-normalised embedding,
// each quantised to a few bits, combined into one 128-bit space-filling-curve code whose last
// bytes form the body.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "memory/zarn/zarn_error.hpp"
#include "memory/zarn/zarn_profile.hpp"

namespace vornek::memory::zarn {

enum class Curve : std::uint8_t { Morton = 2, Hilbert = 3 };  // the header's kind codes

//! Header and body of a curve identifier; `normalised` holds at least 64 components.
std::expected<std::vector<std::uint8_t>, ZarnError> curve_identifier(
    std::span<const float> normalised, const CurveSettings& settings, Curve curve);

}  // namespace vornek::memory::zarn
