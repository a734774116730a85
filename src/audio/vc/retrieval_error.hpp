#pragma once
// RetrievalError: the failure of the voice's feature index, which the conversion folds into
// VcError. I/O and tensor failures show their own text alone.

#include <cstdint>
#include <string>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::vc {

class RetrievalError {
 public:
  enum class Kind : std::uint8_t {
    Build,          //!< "retrieval index build failed: {}", query-shape faults included
    Io,             //!< the I/O error's text
    Serialization,  //!< "retrieval index (de)serialization failed: {}"
    Tensor,         //!< the tensor library's text
    Empty,          //!< "retrieval index is empty"
  };

  static RetrievalError build(std::string text) { return {Kind::Build, std::move(text)}; }
  static RetrievalError io(const common::FileError& source) {
    return {Kind::Io, source.numbered()};
  }
  static RetrievalError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static RetrievalError tensor(const tensor::TensorError& error) {
    return {Kind::Tensor, error.message()};
  }
  //! A refusal of the query's host form, in the tensor library's terms.
  static RetrievalError tensor(std::string text) { return {Kind::Tensor, std::move(text)}; }
  static RetrievalError empty() { return {Kind::Empty, {}}; }

  Kind kind() const noexcept { return kind_; }
  //! The payload; empty for Empty.
  const std::string& text() const noexcept { return text_; }
  std::string message() const;
  bool operator==(const RetrievalError&) const = default;

 private:
  RetrievalError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

}  // namespace vornek::audio::vc
