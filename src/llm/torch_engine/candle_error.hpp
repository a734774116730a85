#pragma once
// CandleLlmError: the one error type of the in-process tensor-library language model (options,
// engine loading, configuration probing, LoRA adapters, generation), each kind one fixed prefix
// before its detail text.

#include <cstdint>
#include <string>

namespace vornek::llm {
class LlmError;
}  // namespace vornek::llm

namespace vornek::llm::torch_engine {

class CandleLlmError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOptions,
    ModelLoad,
    Inference,
    Unsupported,
    EngineNotAvailable
  };

  static CandleLlmError invalid_options(std::string detail) {
    return {Kind::InvalidOptions, std::move(detail)};
  }
  static CandleLlmError model_load(std::string detail) {
    return {Kind::ModelLoad, std::move(detail)};
  }
  static CandleLlmError inference(std::string detail) {
    return {Kind::Inference, std::move(detail)};
  }
  static CandleLlmError unsupported(std::string detail) {
    return {Kind::Unsupported, std::move(detail)};
  }
  //! For a build whose tensor engine is missing: the detail is not shown.
  static CandleLlmError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  //! The display text: the kind's prefix, then the detail.
  std::string message() const;

  bool operator==(const CandleLlmError&) const = default;

 private:
  CandleLlmError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

//! The provider name under which the model interfaces report these errors.
inline constexpr const char* kCandleLlmProviderName = "candle-llm";

//! Inference with `step` (such as "sampling failed: ") before the underlying text.
CandleLlmError map_inference_error(std::string_view step, std::string_view underlying);

//! The model error a CandleLlmError becomes at the model interfaces: Provider "candle-llm" with
//! the display text and no status.
LlmError to_provider_error(const CandleLlmError& error);
//! The error item of a stream: Completion holding a Stream error with the display text.
LlmError to_stream_error(const CandleLlmError& error);

}  // namespace vornek::llm::torch_engine
