#pragma once
// The adapter directory in the PEFT layout: adapter_config.json and adapter_model.safetensors
// in the output directory itself, the two files replaced together. Both are staged whole
// before either is renamed into place, the weights first and the configuration last, so that a
// crash or a failure while saving over an earlier adapter leaves that adapter whole.

#include <expected>
#include <span>
#include <string>

#include "train/stored_variable.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

//! adapter_config.json: the pretty-printed settings a PEFT loader reads, with the fixed
//! "LORA", "CAUSAL_LM" and "none" members. Fails (Serialization) on text that is not UTF-8.
std::expected<std::string, TrainError> adapter_config_text(const LoraConfig& lora,
                                                           const std::string& base_model_repo);

//! Writes the LoRA factors among `variables` under "base_model.model." + their names, and the
//! configuration, into `output_dir` (made with its missing parents). A store without LoRA
//! factors fails before any file is written. Blocking.
std::expected<void, TrainError> write_adapter(const std::string& output_dir, const LoraConfig& lora,
                                              const std::string& base_model_repo,
                                              std::span<const StoredVariable> variables);

}  // namespace vornek::train
