/*
 * Builds Morton and Hilbert identifiers from the leading components of a normalised embedding.
 * curve_identifier checks the settings, quantises each component to an integer, and merges the
 * integers' bits into one 128-bit code. The low bytes of that code follow a two-byte header. The
 * later steps rely on the limits that check_settings enforces, so it has to run first.
 */
#include "memory/zarn/curve_profiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "memory/zarn/simhash128.hpp"

namespace vornek::memory::zarn {

namespace {

std::optional<ZarnError> check_settings(const CurveSettings& settings) {
  if (settings.transform)
    return ZarnError{.kind = ZarnError::Kind::TransformNotFound, .transform = *settings.transform};
  if (settings.dims < 1 || settings.dims > 32)
    return ZarnError::invalid_dimension(settings.dims, 1, 32);
  if (settings.bits < 1 || settings.bits > 16)
    return ZarnError::invalid_dimension(settings.bits, 1, 16);
  // The code has 128 bits: a larger product would shift bits out of it.
  const std::size_t code_bits = std::size_t{settings.dims} * settings.bits;
  // 32 dims of 4 bits fill the code exactly; 32 of 5 would need 160 bits and are refused.
  if (code_bits > 128) return ZarnError::invalid_dimension(code_bits, 1, 128);
  return std::nullopt;
}

// Each leading component from [-1, 1] onto 0 .. 2^bits - 1, rounded half away from zero.
std::vector<std::uint32_t> quantise(std::span<const float> normalised, unsigned dims,
                                    unsigned bits) {
  const float top = static_cast<float>((1u << bits) - 1);
  std::vector<std::uint32_t> codes(dims);
  for (unsigned j = 0; j < dims; ++j) {
    // With 4 bits top is 15, so -1 gives 0, 1 gives 15, and 0 gives 7.5, which rounds to 8. The
    // clamp holds components slightly outside the range to the end codes.
    const float t = ((normalised[j] + 1.0f) * 0.5f) * top;
    codes[j] = static_cast<std::uint32_t>(std::round(std::clamp(t, 0.0f, top)));
  }
  return codes;
}

bool bit_of(std::uint32_t value, unsigned bit) {
  return ((value >> bit) & 1u) != 0;
}

// Bit k of code j lands at k × dims + j.
Bits128 morton_code(const std::vector<std::uint32_t>& q, unsigned bits) {
  const unsigned dims = static_cast<unsigned>(q.size());
  Bits128 code = 0;
  // For codes {1, 2} of 2 bits, bit 0 of the first lands at 0 and bit 1 of the second at 1 × 2 + 1
  // = 3, giving 9.
  for (unsigned k = 0; k < bits; ++k)
    for (unsigned j = 0; j < dims; ++j)
      if (bit_of(q[j], k)) code |= Bits128{1} << (k * dims + j);
  return code;
}

// The plane's own form of the walk: two bits per level, entry point e and direction d.
Bits128 hilbert_index_2d(const std::vector<std::uint32_t>& q, unsigned bits) {
  unsigned e = 0;
  unsigned d = 0;
  Bits128 code = 0;
  for (int level = static_cast<int>(bits) - 1; level >= 0; --level) {
    unsigned l = (bit_of(q[0], level) ? 1u : 0u) | (bit_of(q[1], level) ? 2u : 0u);
    if (d != 0) {
      // Only the parity of d matters when rotating two bits: an odd d swaps them, so 01 becomes
      // 10.
      const unsigned r = d % 2;
      l = ((l << r) | (l >> (2 - r))) & 3u;
    }
    l ^= e;
    code = (code << 2) | ((l & 1u) << 1) | ((l >> 1) & 1u);
    // g is 0 for l = 0 and 3 for l = 2; these turn d and flip both bits of e for the next level,
    // while l = 1 and l = 3 leave the state alone.
    const unsigned g = l ^ (l >> 1);
    if (g == 0) {
      d = (d + 1) % 4;
      e ^= 3u;
    } else if (g == 3) {
      d = (d + 3) % 4;
      e ^= 3u;
    }
  }
  return code;
}

std::uint32_t reverse_low_bits(std::uint32_t value, unsigned count) {
  std::uint32_t reversed = 0;
  for (unsigned b = 0; b < count; ++b)
    if (bit_of(value, b)) reversed |= 1u << (count - 1 - b);
  return reversed;
}

Bits128 hilbert_index(const std::vector<std::uint32_t>& q, unsigned bits) {
  const unsigned dims = static_cast<unsigned>(q.size());
  if (dims == 2) return hilbert_index_2d(q, bits);
  // Shifting a 32-bit one by 32 is undefined, so the full mask is written out.
  const std::uint32_t mask = dims == 32 ? 0xFFFFFFFFu : (1u << dims) - 1;
  std::uint32_t e = 0;
  unsigned d = 0;
  Bits128 code = 0;
  for (int level = static_cast<int>(bits) - 1; level >= 0; --level) {
    std::uint32_t l = 0;
    for (unsigned j = 0; j < dims; ++j)
      if (bit_of(q[j], level)) l |= 1u << j;
    // Rotates within dims bits. d = 0 is kept apart because dims - d would then be a shift by 32
    // when dims is 32.
    if (d != 0)
      l = (((l << d) | (l >> (dims - d))) & mask) ^ e;
    else
      l ^= e;
    // Bit 0 of l becomes the highest of the dims bits appended: with 3 dims, 001 is written as
    // 100.
    code = (code << dims) | reverse_low_bits(l, dims);
    const std::uint32_t t = l ^ (l >> 1);
    // With 3 dims, l = 100 gives t = 110 and z = 1, so d advances by 1 and bit 1 of e flips. For l
    // = 0, z = 32 acts as 32 % 3 = 2.
    const unsigned z = t == 0 ? 32u : static_cast<unsigned>(std::countr_zero(t));
    d = (d + z) % dims;
    if (!bit_of(t, 0)) e ^= 1u << (z % dims);
  }
  return code;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ZarnError> curve_identifier(
    std::span<const float> normalised, const CurveSettings& settings, Curve curve) {
  if (auto error = check_settings(settings)) return std::unexpected(std::move(*error));
  const std::vector<std::uint32_t> q = quantise(normalised, settings.dims, settings.bits);
  const Bits128 code =
      curve == Curve::Morton ? morton_code(q, settings.bits) : hilbert_index(q, settings.bits);
  // Rounded up to whole bytes: 3 dims of 5 bits make 15 bits, so the last 2 bytes of the code are
  // kept and their top bit is zero.
  const std::size_t body_size = (std::size_t{settings.dims} * settings.bits + 7) / 8;
  const auto code_bytes = to_big_endian(code);
  std::vector<std::uint8_t> identifier{static_cast<std::uint8_t>(curve), 0x00};
  identifier.insert(identifier.end(), code_bytes.end() - static_cast<std::ptrdiff_t>(body_size),
                    code_bytes.end());
  return identifier;
}

}  // namespace vornek::memory::zarn
