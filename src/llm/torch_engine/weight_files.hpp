#pragma once
// How the engine is chosen from the weights a repository holds (its listing's classes are the
// model cache's): the format choice, the GGUF file names tried, the device and the dtype.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/torch_engine/candle_error.hpp"
#include "model_cache/repo_weight_files.hpp"
#include "tensor/dtype.hpp"

namespace vornek::llm::torch_engine {

struct CandleLlmOptions;

// The listing's classes are the model cache's (model_cache/repo_weight_files.hpp).
using model_cache::WeightFiles;

enum class EngineFormat : std::uint8_t { Gguf, Safetensors };

//! "Gguf" or "Safetensors".
const char* format_name(EngineFormat format) noexcept;

using model_cache::classify_weight_files;
using model_cache::is_shard_file_name;

//! The engine for these files: both kinds present, safetensors when preferred; only one kind,
//! that one; none, InvalidOptions "repo '{model_id}' contains neither GGUF nor safetensors
//! weights".
std::expected<EngineFormat, CandleLlmError> choose_format(const WeightFiles& files,
                                                          bool prefer_safetensors,
                                                          std::string_view model_id);

//! The GGUF file names tried, in order, for a quantisation label (absent: "Q4_K_M").
std::vector<std::string> gguf_candidates(const std::optional<std::string>& quantization);

//! The compute device; only the CPU exists in this build.
enum class ComputeDevice : std::uint8_t { Cpu };

//! "cpu" (or absent) gives the CPU; "cuda…" and "metal" fail with ModelLoad (no such support
//! in this build); any other text, other casings included, fails with InvalidOptions
//! "unsupported device: {text}".
std::expected<ComputeDevice, CandleLlmError> parse_llm_device(
    const std::optional<std::string>& device);

//! "BF16", "F16" or "F32".
const char* dtype_name(tensor::TorchDtype dtype) noexcept;

//! The quantization option as a dtype word ("bf16", "f16", "f32", ASCII case ignored); any other
//! value, or none, F32 on the CPU.
tensor::TorchDtype select_dtype(const CandleLlmOptions& options, ComputeDevice device);

//! The tokens tried, in order, for the end-of-sequence id when the configuration gives none.
inline constexpr std::string_view kEosTokenNames[] = {"</s>", "<|im_end|>", "<|end_of_text|>",
                                                      "<|endoftext|>", "<|eot_id|>"};

}  // namespace vornek::llm::torch_engine
