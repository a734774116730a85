#include "llm/torch_engine/candle_options.hpp"

namespace vornek::llm::torch_engine {

std::expected<void, CandleLlmError> CandleLlmOptions::validate() const {
  if (model_id && model_id->empty()) {
    return std::unexpected(
        CandleLlmError::invalid_options("model_id must not be empty when specified"));
  }
  if (device && device->empty()) {
    return std::unexpected(
        CandleLlmError::invalid_options("device must not be empty when specified"));
  }
  return {};
}

}  // namespace vornek::llm::torch_engine
