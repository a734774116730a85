#pragma once
// The model a full fine-tuning run writes: every variable of the store, under its Hugging Face
// name, shape and element type, as one safetensors file "model.safetensors" (no metadata
// entry) in the output directory, and optionally the model's "config.json". The model file is
// staged beside its destination and renamed over it, so that a crash while saving leaves the
// model of an earlier run, or the new one, whole. The header goes first and each tensor's bytes
// follow straight from where they lie (the trainer's store, under its lock), so that saving a
// model never holds a second copy of it.

#include <expected>
#include <span>
#include <string>

#include "codec/fwd.hpp"
#include "train/stored_variable.hpp"
#include "train/train_error.hpp"
#include "train/variable_record.hpp"

namespace vornek::train {

//! Makes `output_dir` with its missing parents; AdapterExport "failed to create output dir
//! {dir}: {error}".
std::expected<void, TrainError> make_output_dir(const std::string& output_dir);

//! The writer's refusals, before anything is written: the byte limit (full_finetune_limits.hpp),
//! then AdapterExport "varmap is empty — nothing to save".
std::expected<void, TrainError> check_full_model(std::span<const VariableRecord> variables);

//! Writes model.safetensors (and config.json when `model_config` is given, as JSON indented by
//! two spaces) into the existing `output_dir`. Failures: AdapterExport "safetensors serialize
//! failed at {path}: {error}", Serialization for a configuration that is not UTF-8,
//! AdapterExport "failed to write config.json at {path}: {error}". Blocking.
std::expected<void, TrainError> write_full_model(const std::string& output_dir,
                                                 std::span<const StoredVariable> variables,
                                                 const codec::JsonValue* model_config);

}  // namespace vornek::train
