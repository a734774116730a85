#pragma once
// check_adapter_dir: what the model manager checks of a PEFT LoRA adapter directory before it
// mounts the adapter, and how many bytes it counts for it against the pool's budget.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "llm/llm_error.hpp"

namespace vornek::manager {

//! The adapter's size: the sum of the sizes of "adapter_model.safetensors", "adapter_config.json"
//! and, when present, "tokenizer.json" in `adapter_dir` (links followed; saturating). Nothing is
//! opened: only existence and size count. The first of the two required files that cannot be
//! found, tested in that order, fails with InvalidInput "adapter directory missing required file
//! '{name}' at {path}: {os error}" (the path as text: bytes that are not UTF-8 become U+FFFD).
//! Blocks on file metadata: run it on the blocking pool.
std::expected<std::uint64_t, llm::LlmError> check_adapter_dir(
    const std::filesystem::path& adapter_dir);

}  // namespace vornek::manager
