#pragma once
// CandleLlmOptions: how one tensor-library language-model provider is configured. A plain value;
// the provider checks it once, when it is built, and reads it at every engine load.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "llm/torch_engine/candle_error.hpp"

namespace vornek::llm::torch_engine {

struct CandleLlmOptions {
  std::optional<std::string> model_id = {};        //!< the Hub repository with the weights
  std::optional<std::string> tokenizer_repo = {};  //!< where "tokenizer.json" comes from instead
  std::optional<std::string> device = {};          //!< absent: "cpu"
  //! GGUF: the label in the file names (absent: "Q4_K_M"); safetensors: "bf16", "f16" or "f32".
  std::optional<std::string> quantization = {};
  std::optional<std::string> revision = {};  //!< of both repositories; absent: "main"
  std::optional<std::uint64_t> context_length = {};
  //! Carried, never read: the files go to the Hub client's own cache.
  std::optional<std::string> cache_dir = {};
  //! Named at construction and never loaded; the GGUF engine only warns about them.
  std::vector<std::string> initial_adapters = {};
  //! With both GGUF and safetensors weights in a repository: true takes the safetensors ones.
  bool prefer_safetensors = false;

  //! A given but empty model id fails first, then a given but empty device (InvalidOptions).
  std::expected<void, CandleLlmError> validate() const;
};

}  // namespace vornek::llm::torch_engine
