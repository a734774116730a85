#pragma once
// `CandleLlmProvider` and `CandleInferenceResult`: the in-process tensor-library language model
// in JavaScript. `create` builds the provider at once (nothing is fetched); one engine provider
// serves both the completion members and `load`, `unload` and `isLoaded`, so `load` loads the
// engine completions use and `unload` frees it. `CandleInferenceResult` is a plain value made
// with `new`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vornek::llm::torch_engine {
class CandleLlmBackend;
}  // namespace vornek::llm::torch_engine

namespace vornek::node::providers {

struct JsCandleLlmProvider {
  static constexpr std::string_view kJsName = "CandleLlmProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::candle_llm::JsCandleLlmProvider";
  std::shared_ptr<llm::torch_engine::CandleLlmBackend> backend;
};

struct JsCandleInferenceResult {
  static constexpr std::string_view kJsName = "CandleInferenceResult";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::candle_llm::JsCandleInferenceResult";
  std::string content;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  double total_time_secs = 0;
};

//! The two declarations, then the two member blocks.
void register_candle_llm_classes();

}  // namespace vornek::node::providers
