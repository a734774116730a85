#pragma once
// The trainer's reading of config.json: `model_type` picks the architecture, whose record is
// read in the training dialect (llm/llama_config.hpp) and completed, with the trainer's
// failure texts.

#include <expected>
#include <string_view>

#include "llm/llama_config.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

//! Picks the record by `model_type` (exactly "llama", "qwen2" or "mistral"), reads it from
//! `bytes` and completes it. Failures are ModelLoad: "unsupported model_type '{model_type}'
//! (wired: qwen2, llama, mistral)" before anything is read, "llama Config parse failed: ",
//! "qwen2 Config parse failed: " or "mistral Config parse failed: " before the reader's text.
std::expected<llm::ModelArchConfig, TrainError> parse_arch_config(std::string_view model_type,
                                                                  std::string_view bytes);

}  // namespace vornek::train
