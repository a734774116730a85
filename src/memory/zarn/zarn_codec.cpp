/*
 * Turns an embedding into printable text and measures how far apart two such texts are. On the way
 * out, encode validates the input, identifier_bytes picks the builder that matches the profile,
 * and the resulting bytes become base32hex. On the way back, the text is decoded, the low four
 * bits of its first byte give the kind, and only a Mini128 identifier of the exact size goes on to
 * the bit count. Failures travel as ZarnError values, and the order of the checks decides which
 * one a caller sees.
 */
#include "memory/zarn/zarn_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "memory/zarn/base32hex.hpp"
#include "memory/zarn/curve_profiles.hpp"
#include "memory/zarn/full_vector.hpp"
#include "memory/zarn/simhash128.hpp"

namespace vornek::memory::zarn {

namespace {

constexpr std::size_t kMinComponents = 64;
// Equal to kCachedComponents, so an accepted embedding hashed with the cached seed stays within
// the cached hyperplanes.
constexpr std::size_t kMaxComponents = 2048;
constexpr std::uint8_t kMini128Kind = 1;
constexpr std::uint8_t kFullVectorKind = 4;
constexpr std::size_t kMini128Size = 18;  // two header bytes and the 16-byte SimHash

// Divides by the single-precision length; a zero vector stays as it is.
std::vector<float> unit_normalised(std::span<const float> embedding) {
  std::vector<float> copy(embedding.begin(), embedding.end());
  float squares = -0.0f;
  // Summed in single precision and in component order: another order can round differently, which
  // may flip a SimHash bit whose sum is near zero.
  for (const float v : copy) squares = squares + v * v;
  // Also false when every square underflows to zero, which avoids dividing by zero. For 64
  // components of 0.5, squares is 16, length is 4 and each component becomes 0.125.
  if (squares > 0) {
    const float length = std::sqrt(squares);
    for (float& v : copy) v = v / length;
  }
  return copy;
}

std::vector<std::uint8_t> mini128_identifier(std::span<const float> normalised,
                                             std::uint64_t seed) {
  const auto body = to_big_endian(simhash128(normalised, seed));
  // The second header byte is written as zero. The body follows most significant byte first, so
  // byte 2 holds the signs of hyperplanes 127 to 120.
  std::vector<std::uint8_t> identifier{kMini128Kind, 0x00};
  identifier.insert(identifier.end(), body.begin(), body.end());
  return identifier;
}

std::expected<std::vector<std::uint8_t>, ZarnError> identifier_bytes(
    std::span<const float> embedding, const ZarnProfile& profile) {
  using Bytes = std::expected<std::vector<std::uint8_t>, ZarnError>;
  // Three profiles work on the unit-normalised copy; the full vector takes the raw embedding, so
  // its magnitude is not lost here.
  return std::visit(
      common::Overloaded{
          [&](const Mini128Profile& p) -> Bytes {
            return mini128_identifier(unit_normalised(embedding), p.seed);
          },
          [&](const MortonProfile& p) -> Bytes {
            return curve_identifier(unit_normalised(embedding), p, Curve::Morton);
          },
          [&](const HilbertProfile& p) -> Bytes {
            return curve_identifier(unit_normalised(embedding), p, Curve::Hilbert);
          },
          [&](const FullVectorProfile& p) -> Bytes { return full_vector_identifier(embedding, p); },
      },
      profile);
}

// The kind of a decoded identifier; the version bits above it are ignored.
std::expected<std::uint8_t, ZarnError> mini128_kind(const std::vector<std::uint8_t>& identifier) {
  // Both header bytes must be present, although only the first is read: 0x11 and 0x01 both give
  // kind 1.
  if (identifier.size() < 2) return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidHeader));
  return static_cast<std::uint8_t>(identifier[0] & 0x0F);
}

}  // namespace

std::expected<std::string, ZarnError> encode(std::span<const float> embedding,
                                             const ZarnProfile& profile) {
  if (embedding.size() < kMinComponents || embedding.size() > kMaxComponents)
    return std::unexpected(
        ZarnError::invalid_dimension(embedding.size(), kMinComponents, kMaxComponents));
  // One NaN or infinity would turn every hyperplane sum into NaN, and since NaN > 0 is false, all
  // such vectors would share the all-zero SimHash.
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); }))
    return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidValue));
  auto bytes = identifier_bytes(embedding, profile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base32hex_encode(*bytes);
}

std::vector<std::string> bands(std::span<const std::uint8_t, 16> simhash, std::uint8_t count) {
  // Zero is tested first because the remainder would divide by it. The counts that pass are 1, 2,
  // 4, 8 and 16; with 4, the keys cover bytes 0-3, 4-7, 8-11 and 12-15.
  if (count == 0 || 16 % count != 0) return {};
  const std::size_t width = 16 / count;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    keys.push_back(base32hex_encode(simhash.subspan(k * width, width)));
  return keys;
}

std::expected<std::uint32_t, ZarnError> similarity(std::string_view a, std::string_view b) {
  const auto bytes_a = base32hex_decode(a);
  // b is decoded only if a was, and either failure gives the same error.
  const auto bytes_b = bytes_a ? base32hex_decode(b) : std::nullopt;
  if (!bytes_a || !bytes_b) return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidEncoding));
  const auto kind_a = mini128_kind(*bytes_a);
  if (!kind_a) return std::unexpected(kind_a.error());
  const auto kind_b = mini128_kind(*bytes_b);
  if (!kind_b) return std::unexpected(kind_b.error());
  // A full vector's header is laid out differently: it is refused before any profile check.
  if (*kind_a == kFullVectorKind || *kind_b == kFullVectorKind)
    return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidHeader));
  // a is examined before b, so when both have a wrong kind the message names a's.
  for (const std::uint8_t kind : {*kind_a, *kind_b})
    if (kind != kMini128Kind)
      return std::unexpected(
          ZarnError::profile_mismatch("Mini128", fmt::format("Type {:#x}", kind)));
  // Size comes after kind: a one-byte identifier is an InvalidHeader, a Mini128 one of 17 bytes an
  // InvalidEncoding.
  if (bytes_a->size() != kMini128Size || bytes_b->size() != kMini128Size)
    return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidEncoding));
  std::uint32_t distance = 0;
  // Starts past the header, so differing version bits add no distance. The XOR is promoted to int,
  // hence the cast back to the unsigned type popcount needs: 0x0F against 0x05 leaves 0x0A, which
  // adds 2.
  for (std::size_t i = 2; i < kMini128Size; ++i)
    distance += static_cast<std::uint32_t>(
        std::popcount(static_cast<std::uint8_t>((*bytes_a)[i] ^ (*bytes_b)[i])));
  return distance;
}

std::expected<Mini128Bits, ZarnError> mini128_bits(std::string_view text) {
  // The common case, a well-formed identifier, without allocating; any failure is then
  // reported by the full reading below.
  std::array<std::uint8_t, kMini128Size> identifier;
  // The array is uninitialised until decoding succeeds, so the kind test must stay second.
  if (base32hex_decode_into(text, identifier) && (identifier[0] & 0x0F) == kMini128Kind) {
    Mini128Bits bits;
    std::copy(identifier.begin() + 2, identifier.end(), bits.begin());
    return bits;
  }
  const auto bytes = base32hex_decode(text);
  if (!bytes) return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidEncoding));
  const auto kind = mini128_kind(*bytes);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == kFullVectorKind) return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidHeader));
  if (*kind != kMini128Kind)
    return std::unexpected(ZarnError::profile_mismatch("Mini128", fmt::format("Type {:#x}", *kind)));
  if (bytes->size() != kMini128Size)
    return std::unexpected(ZarnError::of(ZarnError::Kind::InvalidEncoding));
  Mini128Bits bits;
  std::copy(bytes->begin() + 2, bytes->end(), bits.begin());
  return bits;
}

std::uint32_t differing_bits(const Mini128Bits& a, const Mini128Bits& b) {
  std::uint32_t distance = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    distance += static_cast<std::uint32_t>(std::popcount(static_cast<std::uint8_t>(a[i] ^ b[i])));
  return distance;
}

}  // namespace vornek::memory::zarn
