#pragma once
// LlamaCppError: the failures of the llama.cpp back-end, each with one fixed message around its
// detail text.

#include <cstdint>
#include <string>

namespace vornek::llm::llamacpp {

class LlamaCppError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOptions,
    ModelLoad,
    Inference,
    EngineNotAvailable,
    AdapterFailed
  };

  static LlamaCppError invalid_options(std::string detail) {
    return {Kind::InvalidOptions, std::move(detail)};
  }
  static LlamaCppError model_load(std::string detail) {
    return {Kind::ModelLoad, std::move(detail)};
  }
  static LlamaCppError inference(std::string detail) {
    return {Kind::Inference, std::move(detail)};
  }
  static LlamaCppError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }
  static LlamaCppError adapter_failed(std::string detail) {
    return {Kind::AdapterFailed, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  //! The display text: the variant's message with the detail in place.
  std::string message() const;

  bool operator==(const LlamaCppError&) const = default;

 private:
  LlamaCppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace vornek::llm::llamacpp
