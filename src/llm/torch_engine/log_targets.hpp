#pragma once
// The telemetry targets of the tensor-library language model's events: the engine's loading and
// generation share them, so that a filter on one target sees both.

namespace vornek::llm::torch_engine {

inline constexpr const char* kEngineTarget = "vornek_llm_candle::provider::engine";
inline constexpr const char* kSafetensorsTarget = "vornek_llm_candle::safetensors_engine";

}  // namespace vornek::llm::torch_engine
