#pragma once
// The two size limits of full fine-tuning, over the variables' records: the parameters a run
// may train (every weight gets a gradient and two AdamW moments) and the bytes of the one
// unsharded safetensors file it writes. Pure checks, so that their edges are tested without
// allocating a model of that size.

#include <cstdint>
#include <expected>
#include <span>

#include "train/train_error.hpp"
#include "train/variable_record.hpp"

namespace vornek::train {

inline constexpr std::uint64_t k_full_finetune_max_params = 1'000'000'000;
inline constexpr std::uint64_t k_full_model_max_bytes = 2'000'000'000;

//! The sum of the variables' element counts, saturating at the largest 64-bit value.
std::uint64_t parameter_count(std::span<const VariableRecord> variables) noexcept;

//! The sum of element count × element size (1 byte for the 8-bit types, 2 for the 16-bit ones,
//! 4 and 8 for the 32- and 64-bit ones), saturating at the largest 64-bit value.
std::uint64_t model_byte_size(std::span<const VariableRecord> variables) noexcept;

//! Unsupported "full fine-tune not supported for models >1000000000 params in this release
//! ({count} params loaded); use LoRA training instead" above the limit.
std::expected<void, TrainError> check_parameter_limit(std::span<const VariableRecord> variables);

//! Unsupported "model >2000000000 bytes ({size} bytes); sharding not yet implemented — use LoRA
//! training instead" above the limit.
std::expected<void, TrainError> check_model_byte_limit(std::span<const VariableRecord> variables);

}  // namespace vornek::train
