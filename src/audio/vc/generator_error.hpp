#pragma once
// GeneratorError: the failure of the waveform generator, which the conversion folds into
// VcError. The message is the kind's prefix followed by the payload.

#include <cstdint>
#include <string>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::vc {

class GeneratorError {
 public:
  enum class Kind : std::uint8_t {
    Load,       //!< "nsf-hifigan load: {}"
    Inference,  //!< "nsf-hifigan inference: {}"
    Io,         //!< "nsf-hifigan io: {the I/O error's text}"
    Tensor,     //!< "nsf-hifigan libtorch: {the tensor library's text}"
  };

  static GeneratorError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static GeneratorError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static GeneratorError io(const common::FileError& source) {
    return {Kind::Io, source.numbered()};
  }
  static GeneratorError tensor(const tensor::TensorError& error) {
    return {Kind::Tensor, error.message()};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string message() const;
  bool operator==(const GeneratorError&) const = default;

 private:
  GeneratorError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

}  // namespace vornek::audio::vc
