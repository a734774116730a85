#pragma once
// parse_training_device: the compute device a training request asks for ("cpu", "cuda[:N]",
// "metal[:N]"), as the tensor library of this build can provide it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "llm/llm_error.hpp"

namespace vornek::manager {

//! A device the trainer can run on. The tensor library of this build computes on the CPU only,
//! so that is the one device a request can get.
enum class TrainingDevice : std::uint8_t { Cpu };

//! What the tensor library of this build answers when asked to open a GPU device.
inline constexpr std::string_view kNoCudaSupport = "this build has no CUDA support";
inline constexpr std::string_view kNoMetalSupport = "this build has no Metal support";

//! Reads `input` with Unicode white space trimmed and ASCII letters taken in small letters:
//! "cpu" is the CPU. Otherwise a name and, after the first ":", an unsigned decimal index (an
//! optional "+", then digits; 0 without ":"). Every failure is InvalidInput:
//! "training device '{input}' has non-numeric index '{index}': {reason}" (the index is read
//! before the name); "cuda:{N} unavailable: {why}" and "metal:{N} unavailable: {why}", which
//! every CUDA and Metal request meets in this build; "unknown training device '{name}' (want one
//! of: cpu, cuda[:N], metal[:N])" for any other name.
std::expected<TrainingDevice, llm::LlmError> parse_training_device(std::string_view input);

}  // namespace vornek::manager
