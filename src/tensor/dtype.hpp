#pragma once
// Dtype: the element types of safetensors files, with their names in the file's header and
// their sizes; TorchDtype, the element type a model computes in; and the bit conversions
// between f32 and the two 16-bit float formats.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vornek::tensor {

enum class Dtype : std::uint8_t {
  Bool,
  U8,
  I8,
  F8E5M2,
  F8E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
};

//! The element type a model keeps its weights in (the inference engine's and the libtorch
//! decoders'); the arithmetic of norms, softmax and logits stays f32. Not Dtype: a file holds
//! many more types than a model computes in.
enum class TorchDtype : std::uint8_t { F32, F16, BF16 };

//! The header's name of the dtype ("F32", "BF16", "F8_E4M3").
std::string_view dtype_name(Dtype dtype) noexcept;
//! The dtype of a header name; none for a name the format does not define.
std::optional<Dtype> dtype_of_name(std::string_view name) noexcept;
//! Bytes per element.
std::size_t dtype_size(Dtype dtype) noexcept;

//! IEEE half precision, rounded to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t f16_bits_of(float value) noexcept;
float float_of_f16_bits(std::uint16_t bits) noexcept;
//! bfloat16, rounded to nearest even; NaN stays NaN.
std::uint16_t bf16_bits_of(float value) noexcept;
float float_of_bf16_bits(std::uint16_t bits) noexcept;

//! `values` as little-endian bytes of `dtype`, which is F32, F16 or BF16.
std::vector<std::uint8_t> float_bytes_as(Dtype dtype, std::span<const float> values);
//! Little-endian F32, F16 or BF16 bytes as f32 values; none for another dtype or a byte count
//! that is not a whole number of elements.
std::optional<std::vector<float>> floats_of_bytes(Dtype dtype, std::span<const std::uint8_t> bytes);

}  // namespace vornek::tensor
