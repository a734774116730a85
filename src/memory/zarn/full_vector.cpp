/*
 * Writes a whole embedding, not just a hash of it, into an identifier. full_vector_identifier
 * checks the precision, has dimensions keep the vector or project it to fewer components, then
 * writes a 12-byte header and the components at the chosen precision. The projection matrix is not
 * stored: project draws it again from the seed and the sizes. Its key layout, number types and
 * order of additions therefore all affect the resulting bytes.
 */
#include "memory/zarn/full_vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "memory/zarn/seeded_normal_stream.hpp"

namespace vornek::memory::zarn {

namespace {

constexpr std::size_t kCommonDimensions = 2048;

ZarnError projection_error(std::string text) {
  return {.kind = ZarnError::Kind::ProjectionError, .text = std::move(text)};
}

// Takes the low `bytes` bytes of the value, highest first: 0x0102 in 2 bytes is 01 02. Header
// fields and float patterns use this order; the projection's row keys use the little-endian one.
void append_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t b = bytes; b-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

void append_little_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; ++b)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

// Row r of the projection: m normals of the stream keyed by (seed, m, t, r), each scaled by
// 1/sqrt(t); output r is the single-precision dot product in index order.
std::vector<float> project(std::span<const float> x, std::uint16_t target, std::uint64_t seed) {
  const std::size_t m = x.size();
  const float scale = 1.0f / std::sqrt(static_cast<float>(target));
  std::vector<float> out(target);
  for (std::size_t r = 0; r < target; ++r) {
    // Each row has its own 14-byte key (8 + 2 + 2 + 2) and so its own stream; a row can be drawn
    // without the ones before it. Changing a field's width, order or byte order changes the
    // matrix.
    std::vector<std::uint8_t> key_input;
    append_little_endian(key_input, seed, 8);
    append_little_endian(key_input, m, 2);
    append_little_endian(key_input, target, 2);
    append_little_endian(key_input, r, 2);
    SeededNormalStream stream(key_input);
    // Negative zero is the true neutral start of a float sum: adding -0.0 to it keeps -0.0,
    // whereas a start at +0.0 would give +0.0, a different bit pattern in an F32 or F16 body.
    float sum = -0.0f;
    for (std::size_t k = 0; k < m; ++k) {
      // The normal is narrowed to float before it is scaled. Scaling in double, or adding the
      // products in another order, could round differently and change the output bits.
      const float row = static_cast<float>(stream.next_normal()) * scale;
      sum = sum + x[k] * row;
    }
    out[r] = sum;
  }
  return out;
}

std::expected<std::vector<float>, ZarnError> dimensions(std::span<const float> x,
                                                        const FullVectorProfile& profile) {
  const DimensionMode& mode = profile.dimension_mode;
  const std::size_t n = x.size();
  switch (mode.kind) {
    case DimensionMode::Kind::Preserve:
      return std::vector<float>(x.begin(), x.end());
    case DimensionMode::Kind::Reduce:
      // Zero is refused before project, which divides by the square root of the target. A target
      // equal to the input size is refused below as well, so Reduce has to shrink the vector.
      if (mode.target == 0) return std::unexpected(ZarnError::invalid_dimension(0, 1, n));
      if (mode.target >= n)
        return std::unexpected(projection_error(
            fmt::format("Target dims {} must be less than input dims {}", mode.target, n)));
      return project(x, mode.target, profile.seed);
    case DimensionMode::Kind::Common: {
      if (mode.target == 0)
        return std::unexpected(ZarnError::invalid_dimension(0, 1, kCommonDimensions));
      // Unlike Reduce, this mode accepts a target equal to its input size, here 2048.
      if (mode.target > kCommonDimensions)
        return std::unexpected(projection_error(fmt::format(
            "Cannot project to higher dimensions: {} -> {}", kCommonDimensions, mode.target)));
      std::vector<float> padded(kCommonDimensions, 0.0f);
      std::copy(x.begin(), x.end(), padded.begin());
      // The row keys hold 2048 as m here, not the embedding's own length, so one seed and target
      // give the same matrix for embeddings of different lengths.
      return project(padded, mode.target, profile.seed);
    }
  }
  return std::vector<float>(x.begin(), x.end());
}

// Codes of `bits` bits spread from the smallest to the largest component; a constant vector
// gets the middle code.
std::vector<std::uint32_t> min_max_codes(std::span<const float> v, unsigned bits, float lo,
                                         float hi) {
  std::vector<std::uint32_t> codes(v.size());
  const float range = hi - lo;
  // Equal ends would make the division below 0 / 0. With 8 bits, each component gets code 128.
  if (range == 0) {
    std::fill(codes.begin(), codes.end(), std::uint32_t{1} << (bits - 1));
    return codes;
  }
  // For 32 bits the scale rounds up to 2^32 in single precision; the top code saturates.
  const float scale = static_cast<float>((std::uint64_t{1} << bits) - 1);
  // With 8 bits and a range from -1 to 1, the value 0 gives 0.5 × 255 = 127.5, which rounds to
  // 128.
  for (std::size_t k = 0; k < v.size(); ++k) {
    const float code = std::clamp(std::round(((v[k] - lo) / range) * scale), 0.0f, scale);
    codes[k] = code >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(code);
  }
  return codes;
}

void append_quantised(std::vector<std::uint8_t>& out, std::span<const float> v, unsigned bits) {
  // An empty vector makes both iterators the end, which must not be read; zeros stand in for its
  // bounds.
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  const float lo = v.empty() ? 0.0f : *lo_it;
  const float hi = v.empty() ? 0.0f : *hi_it;
  // The bounds go before the codes because a code only has a value relative to them: a reader
  // needs both to map it back.
  append_big_endian(out, std::bit_cast<std::uint32_t>(lo), 4);
  append_big_endian(out, std::bit_cast<std::uint32_t>(hi), 4);
  const std::vector<std::uint32_t> codes = min_max_codes(v, bits, lo, hi);
  // Most significant bit first, each code straight after the last; the last byte zero-filled.
  const std::size_t first = out.size();
  // Three codes of 3 bits are 9 bits and take 2 bytes.
  out.resize(first + (codes.size() * bits + 7) / 8, 0);
  std::size_t position = 0;
  // The codes 5 and 1 of 3 bits are written as 101 001 and fill the first byte as 10100100, or
  // 0xA4.
  for (const std::uint32_t code : codes)
    for (unsigned b = bits; b-- > 0; ++position)
      if ((code >> b) & 1u)
        out[first + position / 8] |= static_cast<std::uint8_t>(0x80u >> (position % 8));
}

void append_body(std::vector<std::uint8_t>& out, std::span<const float> v, const Precision& p) {
  switch (p.kind) {
    case Precision::Kind::F32:
      for (const float value : v) append_big_endian(out, std::bit_cast<std::uint32_t>(value), 4);
      return;
    case Precision::Kind::F16:
      for (const float value : v) append_big_endian(out, to_half_bits(value), 2);
      return;
    case Precision::Kind::Int8:
      // Int8 has the same layout as an 8-bit Quantized body, including the two bounds in front.
      return append_quantised(out, v, 8);
    case Precision::Kind::Quantized:
      return append_quantised(out, v, p.bits);
  }
}

}  // namespace

// Converts a float to the bits of an IEEE half, rounding to nearest with ties to even. It works on
// integers alone, so the result does not depend on the floating-point rounding mode.
std::uint16_t to_half_bits(float value) noexcept {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const int exponent = static_cast<int>((f >> 23) & 0xFFu);
  std::uint32_t mantissa = f & 0x7FFFFFu;
  // Infinity keeps its sign; a NaN becomes one fixed pattern per sign, its payload dropped.
  if (exponent == 0xFF) return sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u);
  // Moves the exponent from bias 127 to bias 15: 1.0 has 127, which becomes 15, and the result is
  // 0x3C00. From 65536.0 on the new exponent reaches 31, which means infinity.
  const int half_exponent = exponent - 127 + 15;
  if (half_exponent >= 31) return sign | 0x7C00u;
  // Normal halves keep 10 of the 23 fraction bits; subnormal ones shift the implicit bit in too.
  // Rounding may carry into the exponent, up to infinity, which is the right answer.
  std::uint32_t kept = 0;
  int dropped = 0;
  if (half_exponent > 0) {
    kept = (static_cast<std::uint32_t>(half_exponent) << 10) | (mantissa >> 13);
    dropped = 13;
  } else {
    if (half_exponent < -10) return sign;  // below half the smallest subnormal
    mantissa |= 0x800000u;
    // One more bit is dropped for each step below the normal range. For 2^-24, half_exponent is
    // -9, so 23 bits go and kept is 1, the smallest subnormal.
    dropped = 14 - half_exponent;
    kept = mantissa >> dropped;
  }
  const std::uint32_t rest = mantissa & ((1u << dropped) - 1);
  const std::uint32_t halfway = 1u << (dropped - 1);
  // A tie goes to the even neighbour: 1 + 2^-11 stays 0x3C00, while 1 + 3 × 2^-11 moves from
  // 0x3C01 to 0x3C02. 65520 carries into the exponent and becomes infinity.
  if (rest > halfway || (rest == halfway && (kept & 1u) != 0)) ++kept;
  return static_cast<std::uint16_t>(sign | kept);
}

std::expected<std::vector<std::uint8_t>, ZarnError> full_vector_identifier(
    std::span<const float> embedding, const FullVectorProfile& profile) {
  const Precision& precision = profile.precision;
  // Checked before any projection, since the quantiser shifts by bits - 1 and needs at least 1 bit
  // and at most 32.
  if (precision.kind == Precision::Kind::Quantized && (precision.bits < 1 || precision.bits > 32))
    return std::unexpected(
        ZarnError{.kind = ZarnError::Kind::InvalidPrecision,
                  .text = fmt::format("Bits must be 1-32, got {}", precision.bits)});
  auto v = dimensions(embedding, profile);
  if (!v) return std::unexpected(std::move(v.error()));
  std::vector<std::uint8_t> identifier{0x04, 0x00};
  // This is the length of the embedding as given, before padding or projection.
  append_big_endian(identifier, embedding.size(), 2);
  identifier.push_back(precision.code());
  identifier.push_back(profile.dimension_mode.code());
  const bool projected = profile.dimension_mode.kind != DimensionMode::Kind::Preserve;
  // Preserve writes 0 here, whatever target the profile holds.
  append_big_endian(identifier, projected ? profile.dimension_mode.target : 0, 2);
  // The header has room for the low 32 bits of the seed; the row keys take all 64.
  append_big_endian(identifier, profile.seed & 0xFFFFFFFFu, 4);
  append_body(identifier, *v, precision);
  return identifier;
}

}  // namespace vornek::memory::zarn
