/*
 * Looks up element types in one constant table and converts between f32 and the 16-bit floats by
 * integer arithmetic on their bit patterns. The byte-array functions at the end build on the
 * single-value conversions: float_bytes_as encodes each f32 and splits it into bytes, low byte
 * first, while floats_of_bytes joins the bytes and decodes them. Nothing is shared but the
 * constant table.
 */
#include "tensor/dtype.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace vornek::tensor {

namespace {

struct DtypeEntry {
  Dtype dtype;
  std::string_view name;
  std::size_t size;
};

// In the enumeration's order: the table is indexed by it.
constexpr std::array<DtypeEntry, 15> k_dtypes{{
    {Dtype::Bool, "BOOL", 1},
    {Dtype::U8, "U8", 1},
    {Dtype::I8, "I8", 1},
    {Dtype::F8E5M2, "F8_E5M2", 1},
    {Dtype::F8E4M3, "F8_E4M3", 1},
    {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},
    {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},
    {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},
    {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
}};

// The index is not checked, so dtype must be one of the enumerators, and a new enumerator needs
// its row at the same position.
const DtypeEntry& entry_of(Dtype dtype) noexcept {
  return k_dtypes[static_cast<std::size_t>(dtype)];
}

std::uint16_t read_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::string_view dtype_name(Dtype dtype) noexcept {
  return entry_of(dtype).name;
}

std::size_t dtype_size(Dtype dtype) noexcept {
  return entry_of(dtype).size;
}

std::optional<Dtype> dtype_of_name(std::string_view name) noexcept {
  for (const DtypeEntry& e : k_dtypes) {
    if (e.name == name) return e.dtype;
  }
  return std::nullopt;
}

std::uint16_t f16_bits_of(float value) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);   // NaN
  // 0x477FF000 is 65520, halfway between 65504, the largest finite half, and 65536; the tie goes
  // to infinity.
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (abs < 0x38800000u) {
    // Below the smallest normal half: a subnormal, or zero. Shift the significand with its
    // implicit bit into place and round to nearest even on the bits shifted out.
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);
    const std::uint32_t exponent = abs >> 23;
    const std::uint32_t significand = (abs & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;  // in [14, 24]: value = half * 2^-24
    const std::uint32_t half = significand >> shift;
    const std::uint32_t rest = significand & ((1u << shift) - 1);
    const std::uint32_t midpoint = 1u << (shift - 1);
    // A carry out of the ten significand bits gives 0x400, which is the pattern of the smallest
    // normal half, so it needs no case of its own.
    const std::uint32_t rounded = half + (rest > midpoint || (rest == midpoint && (half & 1)));
    return static_cast<std::uint16_t>(sign | rounded);
  }
  // A normal half: rebias the exponent and round the 13 bits dropped to nearest even.
  const std::uint32_t rebased = abs - 0x38000000u;
  // Adding 0xFFF carries into bit 13 only when the dropped bits exceed half; the extra odd bit
  // tips an exact tie up to the even neighbour. For 1.0, rebased is 0x07800000 and the result
  // 0x3C00.
  const std::uint32_t rounded = rebased + 0xFFFu + ((rebased >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | (rounded >> 13));
}

float float_of_f16_bits(std::uint16_t bits) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t significand = bits & 0x3FFu;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (significand << 13));
  if (exponent != 0)
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (significand << 13));
  if (significand == 0) return std::bit_cast<float>(sign);
  // Subnormal: normalise the significand.
  std::uint32_t e = 113;
  // Ends because the significand is nonzero here. For bits 0x0001 it shifts ten times and leaves e
  // at 103, the exponent of 2^-24.
  while ((significand & 0x400u) == 0) {
    significand <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((significand & 0x3FFu) << 13));
}

std::uint16_t bf16_bits_of(float value) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  // The quiet bit is set because a NaN whose payload lies only in the low 16 bits would otherwise
  // be cut down to infinity.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
  // The same tie rule over 16 dropped bits; the largest finite f32, 0x7F7FFFFF, carries up to
  // 0x7F80, which is infinity.
  const std::uint32_t rounded = x + 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>(rounded >> 16);
}

float float_of_bf16_bits(std::uint16_t bits) noexcept {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// Any dtype other than F32 and F16 takes the bfloat16 path, so the caller must keep to the three
// types.
std::vector<std::uint8_t> float_bytes_as(Dtype dtype, std::span<const float> values) {
  std::vector<std::uint8_t> out;
  if (dtype == Dtype::F32) {
    out.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(values[i]);
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(b >> (8 * k));
    }
    return out;
  }
  out.resize(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t b = dtype == Dtype::F16 ? f16_bits_of(values[i]) : bf16_bits_of(values[i]);
    out[i * 2] = static_cast<std::uint8_t>(b);
    out[i * 2 + 1] = static_cast<std::uint8_t>(b >> 8);
  }
  return out;
}

// Values are assembled by shifts, so the input needs no alignment and the host's byte order does
// not matter. Empty input gives an empty vector, not none.
std::optional<std::vector<float>> floats_of_bytes(Dtype dtype,
                                                  std::span<const std::uint8_t> bytes) {
  if (dtype != Dtype::F32 && dtype != Dtype::F16 && dtype != Dtype::BF16) return std::nullopt;
  const std::size_t size = dtype_size(dtype);
  if (bytes.size() % size != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / size);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + i * size;
    if (dtype == Dtype::F32) {
      std::uint32_t b = 0;
      for (int k = 0; k < 4; ++k) b |= static_cast<std::uint32_t>(p[k]) << (8 * k);
      out[i] = std::bit_cast<float>(b);
    } else if (dtype == Dtype::F16) {
      out[i] = float_of_f16_bits(read_u16(p));
    } else {
      out[i] = float_of_bf16_bits(read_u16(p));
    }
  }
  return out;
}

}  // namespace vornek::tensor
