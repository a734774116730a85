#pragma once
// MistralRsError: the failures of the mistral.rs back-end, each with one fixed message around its
// detail text. This build holds no engine, so only InvalidOptions and EngineNotAvailable arise;
// the other kinds keep their messages for the JavaScript error classes named after them.

#include <cstdint>
#include <string>

namespace vornek::llm::mistralrs {

class MistralRsError {
 public:
  //! In this order: the JavaScript error class is chosen by the kind.
  enum class Kind : std::uint8_t {
    InvalidOptions,
    Init,
    Inference,
    EngineNotAvailable,
    AdapterFailed
  };

  static MistralRsError invalid_options(std::string detail) {
    return {Kind::InvalidOptions, std::move(detail)};
  }
  static MistralRsError init(std::string detail) { return {Kind::Init, std::move(detail)}; }
  static MistralRsError inference(std::string detail) {
    return {Kind::Inference, std::move(detail)};
  }
  static MistralRsError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }
  static MistralRsError adapter_failed(std::string detail) {
    return {Kind::AdapterFailed, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  //! The display text: the kind's message with the detail in place.
  std::string message() const;

  bool operator==(const MistralRsError&) const = default;

 private:
  MistralRsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace vornek::llm::mistralrs
