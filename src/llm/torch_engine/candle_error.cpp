#include "llm/torch_engine/candle_error.hpp"

#include "llm/completion_error.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm::torch_engine {

std::string CandleLlmError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "candle LLM invalid options: " + detail_;
    case Kind::ModelLoad:
      return "candle LLM model load failed: " + detail_;
    case Kind::Inference:
      return "candle LLM inference failed: " + detail_;
    case Kind::Unsupported:
      return "candle LLM unsupported: " + detail_;
    case Kind::EngineNotAvailable:
      return "candle LLM engine not available: compile with the `engine` feature";
  }
  return detail_;
}

CandleLlmError map_inference_error(std::string_view step, std::string_view underlying) {
  std::string detail(step);
  detail += underlying;
  return CandleLlmError::inference(std::move(detail));
}

LlmError to_provider_error(const CandleLlmError& error) {
  return LlmError::provider(kCandleLlmProviderName, error.message());
}

LlmError to_stream_error(const CandleLlmError& error) {
  return LlmError::completion(CompletionError::stream(error.message()));
}

}  // namespace vornek::llm::torch_engine
