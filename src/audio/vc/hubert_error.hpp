#pragma once
// HubertError: the failure of the content-feature model (loading its checkpoint or computing
// features), which the conversion folds into VcError.

#include <cstdint>
#include <string>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::vc {

class HubertError {
 public:
  enum class Kind : std::uint8_t {
    Load,       //!< "hubert load: {}"
    Inference,  //!< "hubert inference: {}"
    Io,         //!< "hubert io: {the I/O error's text}"
    Tensor,     //!< "hubert libtorch: {the tensor library's text}"
  };

  static HubertError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static HubertError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static HubertError io(const common::FileError& source) { return {Kind::Io, source.numbered()}; }
  static HubertError tensor(const tensor::TensorError& error) {
    return {Kind::Tensor, error.message()};
  }

  Kind kind() const noexcept { return kind_; }
  //! The payload: the text the conversion folds, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  std::string message() const;
  bool operator==(const HubertError&) const = default;

 private:
  HubertError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

}  // namespace vornek::audio::vc
