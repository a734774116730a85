/*
 * Converts rows of floats to ggml's quantised blocks and back, offered to callers as a pair of
 * function pointers in one BlockCodec. Both directions first check that the element count fills
 * whole blocks and that the buffer matches the stated size, since the ggml calls take raw pointers
 * and check no buffer lengths. Failures come back as shape errors.
 */
#include "train/ggml_block_codec.hpp"

#include <fmt/format.h>
#include <ggml.h>

namespace vornek::train {

namespace {

ggml_type ggml_type_of(QuantKind kind) {
  switch (kind) {
    case QuantKind::Q4_0:
      return GGML_TYPE_Q4_0;
    case QuantKind::Q4_K:
      return GGML_TYPE_Q4_K;
    case QuantKind::Q5_0:
      return GGML_TYPE_Q5_0;
    case QuantKind::Q8_0:
      return GGML_TYPE_Q8_0;
  }
  // Reached only by a value that matches no case.
  return GGML_TYPE_Q4_0;
}

std::expected<void, tensor::TensorError> check_blocks(QuantKind kind, std::int64_t count) {
  const std::int64_t block = quant_block_size(kind);
  // With blocks of 32 elements, 64 passes and 40 is refused; 0 passes too.
  if (count % block == 0) return {};
  return std::unexpected(tensor::TensorError::shape(
      fmt::format("{} quantises rows of a multiple of {} elements, not {}", quant_kind_name(kind),
                  block, count)));
}

std::expected<std::vector<std::uint8_t>, tensor::TensorError> quantize(
    QuantKind kind, std::span<const float> values, std::int64_t rows, std::int64_t columns) {
  // The row length is checked, not the total, because blocks do not run across rows: two rows of
  // 48 make 96 values, yet neither row fills whole blocks of 32.
  if (auto ok = check_blocks(kind, columns); !ok) return std::unexpected(std::move(ok.error()));
  if (rows < 0 || static_cast<std::size_t>(rows * columns) != values.size()) {
    return std::unexpected(tensor::TensorError::shape(
        fmt::format("{} values do not fill [{}, {}]", values.size(), rows, columns)));
  }
  const ggml_type type = ggml_type_of(kind);
  // Sized by rows: in Q8_0 a block of 32 values takes 34 bytes, so 2 rows of 64 columns need 136.
  // The call below starts at value 0 and passes no importance weights.
  std::vector<std::uint8_t> blocks(ggml_row_size(type, columns) * static_cast<std::size_t>(rows));
  ggml_quantize_chunk(type, values.data(), blocks.data(), 0, rows, columns, nullptr);
  return blocks;
}

std::expected<std::vector<float>, tensor::TensorError> dequantize(
    QuantKind kind, std::span<const std::uint8_t> blocks, std::int64_t count) {
  if (auto ok = check_blocks(kind, count); !ok) return std::unexpected(std::move(ok.error()));
  const ggml_type type = ggml_type_of(kind);
  // The conversion is told only how many elements to produce, so a shorter input would be read
  // past its end.
  if (ggml_row_size(type, count) != blocks.size()) {
    return std::unexpected(
        tensor::TensorError::shape(fmt::format("{} bytes of {} blocks do not hold {} elements",
                                               blocks.size(), quant_kind_name(kind), count)));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  ggml_get_type_traits(type)->to_float(blocks.data(), values.data(), count);
  return values;
}

}  // namespace

const BlockCodec& ggml_block_codec() {
  // Built on the first call and kept for the rest of the program, so callers may hold on to the
  // reference.
  static const BlockCodec codec{&quantize, &dequantize};
  return codec;
}

}  // namespace vornek::train
