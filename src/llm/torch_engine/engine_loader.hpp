#pragma once
// The engine load of the tensor-library language model: the repository's listing, the format
// chosen from it, the fetches through the Hub, the configuration, the adapters and the build.
// One asynchronous operation; its caller holds the provider's engine lock. Files fetched stay in
// the Hub client's cache, so a load after a failure or an unload reads them from there.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/torch_engine/candle_engine.hpp"
#include "llm/torch_engine/candle_error.hpp"
#include "llm/torch_engine/candle_options.hpp"
#include "llm/torch_engine/engine_builders.hpp"
#include "llm/torch_engine/lora_adapter.hpp"
#include "llm/torch_engine/weight_files.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::torch_engine {

//! What an engine load uses beyond its options.
struct EngineLoadServices {
  HubRepoOpener open_repo;
  EngineBuilders builders;
};

//! The listing of `repo_id` at `revision` (absent: "main"), classified. Failures: ModelLoad "HF
//! API error: …" (no client), "HF repo info failed: …".
runtime::Awaitable<std::expected<WeightFiles, CandleLlmError>> list_weight_files(
    const HubRepoOpener& open_repo, std::string repo_id, std::optional<std::string> revision);

//! Loads an engine for `options` with these adapters (safetensors only: with GGUF weights a
//! non-empty list fails with Unsupported before anything is fetched).
runtime::Awaitable<std::expected<std::unique_ptr<CandleEngine>, CandleLlmError>> load_engine(
    CandleLlmOptions options, std::vector<LoraAdapterSpec> adapters,
    std::shared_ptr<const EngineLoadServices> services);

}  // namespace vornek::llm::torch_engine
