#pragma once
// Training checkpoints: "step_{n}" under the output directory, holding every variable of the
// store (varmap.safetensors) and the step, the whole configuration and the variables' names,
// shapes and element types (metadata.json). Written only, never read back. Both files are
// staged whole before either is renamed into place, the variables first; the variables' bytes go
// into the staged file one tensor at a time, from the store's own storage when the trainer saves
// (a full fine-tune's checkpoint holds the whole model).

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tensor/dtype.hpp"
#include "train/safetensors_stream.hpp"
#include "train/stored_variable.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

//! The element type's name in metadata.json: "f32", "bf16", "u8", "f8e4m3" …
std::string checkpoint_dtype_name(tensor::Dtype dtype);

//! metadata.json, pretty-printed; `variables` are listed sorted by name. Fails
//! (Serialization) on text that is not UTF-8, an output directory's name included.
std::expected<std::string, TrainError> checkpoint_metadata_text(
    std::uint64_t global_step, const TrainConfig& config,
    std::span<const StoredVariable> variables);
//! The same over the variables' records.
std::expected<std::string, TrainError> checkpoint_metadata_text(
    std::uint64_t global_step, const TrainConfig& config,
    std::span<const VariableRecord> variables);

//! Writes output_dir/step_{global_step}/ (made with its missing parents; an empty store fails
//! after making it, before writing any file). Blocking.
std::expected<void, TrainError> write_checkpoint(const std::string& output_dir,
                                                 std::uint64_t global_step,
                                                 std::span<const StoredVariable> variables,
                                                 const TrainConfig& config);
//! The same over the tensors a walk hands (the trainer's store); a failure of the walk is its own
//! error, and leaves no file renamed.
std::expected<void, TrainError> write_streamed_checkpoint(const std::string& output_dir,
                                                          std::uint64_t global_step,
                                                          StreamedTensors variables,
                                                          const TrainConfig& config);

}  // namespace vornek::train
