#pragma once
// CandleEngine: one loaded language model of the tensor-library back-end, as generation sees it:
// the tokenizer, the token window, the stop-token inputs and a model that answers next-token
// logits. The model itself is the tensor engine's (libtorch, in a library of its own); here it
// is an interface without tensor types, so that everything above it builds, loads and is tested
// without that library.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "llm/llama_config.hpp"
#include "llm/torch_engine/candle_error.hpp"
#include "llm/torch_engine/weight_files.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::llm::torch_engine {

//! A causal language model with its key/value cache; used by one generation at a time (the
//! provider's engine lock sees to that), on a blocking thread.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  //! Forgets every cached key and value. Failure: Inference ("cache reset failed: …").
  virtual std::expected<void, CandleLlmError> reset_cache() = 0;
  //! The logits of the last of `tokens` (batch 1), which stand at `position`, `position` + 1, …
  //! after what the cache holds; one entry per vocabulary token. Failure: Inference naming the
  //! step ("forward pass failed: …", "squeeze failed: …").
  virtual std::expected<std::vector<float>, CandleLlmError> forward_last_logits(
      std::span<const std::uint32_t> tokens, std::size_t position) = 0;
};

struct CandleEngine {
  EngineFormat format = EngineFormat::Safetensors;
  //! The probed configuration; safetensors engines only.
  std::optional<ModelArchConfig> config = {};
  tokenizer::Tokenizer tokenizer;
  ComputeDevice device = ComputeDevice::Cpu;
  tensor::TorchDtype dtype = tensor::TorchDtype::F32;
  std::uint64_t context_length = 4096;
  //! From "config.json" or the tokenizer's known end tokens; safetensors engines only.
  std::optional<std::uint32_t> eos_token_id = {};
  std::unique_ptr<LanguageModel> model;
};

}  // namespace vornek::llm::torch_engine
