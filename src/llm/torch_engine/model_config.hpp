#pragma once
// The safetensors engine's reading of a model repository's "config.json": the architecture
// probe with the engine's failure texts, the end-of-sequence probe, and the attention shape
// check. The records themselves are the llama family's (llm/llama_config.hpp), read in the
// engine's dialect.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llama_config.hpp"
#include "llm/torch_engine/candle_error.hpp"

namespace vornek::llm::torch_engine {

//! The configuration in the text of the file at `path` (the path is named in no text but the
//! read failure): the architecture from "model_type", then its record.
std::expected<ModelArchConfig, CandleLlmError> probe_model_config_text(std::string_view text);
//! Reads the file, then probe_model_config_text. Blocks on the read.
std::expected<ModelArchConfig, CandleLlmError> probe_model_config(const std::string& path);

//! The end-of-sequence id of the file at `path`: the single id or a list's first; none for
//! anything else, an unreadable file or a parse failure included (never an error). Blocks.
std::optional<std::uint32_t> probe_eos_token_id(const std::string& path);

//! Both probes of the file at `path`, from one read: probe_model_config's failures, and the
//! end-of-sequence id as probe_eos_token_id finds it. Blocks on the read.
struct ModelFileProbe {
  ModelArchConfig config;
  std::optional<std::uint32_t> eos_token_id;
};
std::expected<ModelFileProbe, CandleLlmError> probe_model_file(const std::string& path);

//! The attention shape the model builds from: heads not zero, the hidden size divisible by them
//! and the heads by the key-value heads. Failure: ModelLoad with the architecture's constructor
//! prefix ("Llama::load failed: ", "qwen2::Model::new failed: ", "mistral::Model::new failed: ")
//! and a text naming the two values concerned. A division by zero or a mis-shaped projection
//! would follow otherwise.
std::expected<void, CandleLlmError> check_attention_shape(const ModelArchConfig& config);

}  // namespace vornek::llm::torch_engine
