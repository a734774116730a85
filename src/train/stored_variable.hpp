#pragma once
// StoredVariable: one variable of the trainer's store copied out under the store's lock, so that
// a file is written after the lock is let go: the adapter writer's LoRA factors, which are
// small. The writers of whole models read the store in place instead (safetensors_stream).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/error.hpp"

namespace vornek::train {

struct StoredVariable {
  std::string name;
  tensor::Dtype dtype = tensor::Dtype::F32;
  std::vector<std::int64_t> shape;
  //! Little-endian element bytes, row-major.
  std::vector<std::uint8_t> bytes;
};

//! Whether `name` is a LoRA factor's: it ends in ".lora_A.weight" or ".lora_B.weight".
constexpr bool is_lora_factor_name(std::string_view name) noexcept {
  return name.ends_with(".lora_A.weight") || name.ends_with(".lora_B.weight");
}

class VarMap;

//! Every variable of `store` in name order whose name `keep` accepts (all of them without
//! one), in its own element type (f32 or bf16). The others are never read.
std::expected<std::vector<StoredVariable>, tensor::TensorError> snapshot_variables(
    const VarMap& store, bool (*keep)(std::string_view name) noexcept = nullptr);

}  // namespace vornek::train
