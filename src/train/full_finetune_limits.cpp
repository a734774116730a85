/*
 * Adds up the elements and the bytes of a set of variable records and refuses a set that exceeds
 * the limit on either. Both sums use saturating arithmetic, so an overflow ends at the largest
 * 64-bit value, which is above both limits, instead of wrapping round to a small number that would
 * pass. The functions read only the records they are given and keep no state.
 */
#include "train/full_finetune_limits.hpp"

#include <fmt/format.h>

#include <limits>

namespace vornek::train {

namespace {

constexpr std::uint64_t k_saturated = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot overflow itself: for the maximum and 1, the
// maximum exceeds the maximum minus 1 and the result saturates.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) noexcept {
  return a > k_saturated - b ? k_saturated : a + b;
}

// Testing `b` first avoids a division by zero; a product with zero then comes out as 0.
std::uint64_t mul_saturated(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > k_saturated / b ? k_saturated : a * b;
}

// A shape's dimensions are never negative in a store; one that were would count as empty.
std::uint64_t elements_of(const VariableRecord& v) noexcept {
  // Starting at 1 makes a shape without dimensions count as one element. A shape of [4096, 32000]
  // gives 131072000, and a zero dimension brings even a saturated count back to 0.
  std::uint64_t count = 1;
  for (const std::int64_t d : v.shape) {
    count = mul_saturated(count, d < 0 ? 0 : static_cast<std::uint64_t>(d));
  }
  return count;
}

}  // namespace

std::uint64_t parameter_count(std::span<const VariableRecord> variables) noexcept {
  std::uint64_t total = 0;
  for (const VariableRecord& v : variables) total = add_saturated(total, elements_of(v));
  return total;
}

std::uint64_t model_byte_size(std::span<const VariableRecord> variables) noexcept {
  std::uint64_t total = 0;
  for (const VariableRecord& v : variables) {
    // Those 131072000 elements in a 16-bit type add 262144000 bytes.
    total = add_saturated(total, mul_saturated(elements_of(v), tensor::dtype_size(v.dtype)));
  }
  return total;
}

std::expected<void, TrainError> check_parameter_limit(std::span<const VariableRecord> variables) {
  const std::uint64_t count = parameter_count(variables);
  // Exactly 1000000000 parameters still pass.
  if (count <= k_full_finetune_max_params) return {};
  return std::unexpected(TrainError::unsupported(
      fmt::format("full fine-tune not supported for models >{} params in this release ({} params "
                  "loaded); use LoRA training instead",
                  k_full_finetune_max_params, count)));
}

std::expected<void, TrainError> check_model_byte_limit(std::span<const VariableRecord> variables) {
  // Separate from the parameter limit: 900000000 parameters pass that one, but take 3600000000
  // bytes in a 32-bit type and are refused here, while a 16-bit type needs 1800000000 and passes.
  const std::uint64_t bytes = model_byte_size(variables);
  if (bytes <= k_full_model_max_bytes) return {};
  return std::unexpected(TrainError::unsupported(
      fmt::format("model >{} bytes ({} bytes); sharding not yet implemented — use LoRA training "
                  "instead",
                  k_full_model_max_bytes, bytes)));
}

}  // namespace vornek::train
