#pragma once
// CandleEmbedError: the failures of the tensor-library sentence-embedding back-end, each kind a
// fixed prefix before its detail text.

#include <cstdint>
#include <string>

namespace vornek::llm {
class LlmError;
}  // namespace vornek::llm

namespace vornek::llm::torch_engine {

class CandleEmbedError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOptions,
    ModelLoad,
    Embedding,
    EngineNotAvailable,
    TaskPanicked
  };

  static CandleEmbedError invalid_options(std::string detail) {
    return {Kind::InvalidOptions, std::move(detail)};
  }
  static CandleEmbedError model_load(std::string detail) {
    return {Kind::ModelLoad, std::move(detail)};
  }
  static CandleEmbedError embedding(std::string detail) {
    return {Kind::Embedding, std::move(detail)};
  }
  static CandleEmbedError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }
  static CandleEmbedError task_panicked(std::string detail) {
    return {Kind::TaskPanicked, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string message() const;
  bool operator==(const CandleEmbedError&) const = default;

 private:
  CandleEmbedError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

//! Provider "candle-embed" with the display text, as the model interfaces report it.
LlmError to_provider_error(const CandleEmbedError& error);

}  // namespace vornek::llm::torch_engine
