#pragma once
// VcError: the failure of every voice-conversion operation. The JavaScript layer picks the
// error's class by the kind's position, so the order of Kind is fixed; the message is the kind's
// prefix followed by the payload.

#include <cstdint>
#include <string>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::vc {

class VcError {
 public:
  enum class Kind : std::uint8_t {
    EngineNotAvailable,  //!< "voice-conversion engine not available: {}"
    ModelLoad,           //!< "model load failed: {}"
    Conversion,          //!< "voice conversion failed: {}"
    VoiceNotFound,       //!< "target voice not found: {}"
    Unsupported,         //!< "capability not supported: {}"
    Io,                  //!< "io: {the I/O error's text}"
  };

  static VcError engine_not_available(std::string text) {
    return {Kind::EngineNotAvailable, std::move(text)};
  }
  static VcError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static VcError conversion(std::string text) { return {Kind::Conversion, std::move(text)}; }
  static VcError voice_not_found(std::string text) {
    return {Kind::VoiceNotFound, std::move(text)};
  }
  static VcError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static VcError io(const common::FileError& source) { return {Kind::Io, source.numbered()}; }
  //! A failed tensor operation is a failed conversion, named after the library that failed.
  static VcError tensor(const tensor::TensorError& error);

  Kind kind() const noexcept { return kind_; }
  //! The payload: the I/O error's text for Io.
  const std::string& text() const noexcept { return text_; }
  //! The JavaScript error's message.
  std::string message() const;
  bool operator==(const VcError&) const = default;

 private:
  VcError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

//! The name a tensor-library failure carries in front of its text ("libtorch: ...").
inline constexpr const char* kVcTensorLibraryName = "libtorch";

}  // namespace vornek::audio::vc
