#pragma once
// TensorError: why a weight file could not be read or written, or why the tensor library could
// not do what was asked. One text per failure, naming the file and the tensor it concerns.

#include <string>

namespace vornek::tensor {

class TensorError {
 public:
  enum class Kind {
    Io,           //!< the file could not be opened, read, mapped or written
    Format,       //!< the bytes break the file format (header, JSON, ranges, counts)
    Unsupported,  //!< a dtype or quantisation this library does not convert
    Memory,       //!< the load would take more memory than the machine has
    Library,      //!< the tensor library could not be opened or failed an operation
    Shape,        //!< a tensor was asked for with a shape other than the one it has
  };

  static TensorError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TensorError format(std::string text) { return {Kind::Format, std::move(text)}; }
  static TensorError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static TensorError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
  static TensorError library(std::string text) { return {Kind::Library, std::move(text)}; }
  static TensorError shape(std::string text) { return {Kind::Shape, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  //! The display text; callers put their step's prefix before it ("model weight load error: ").
  const std::string& message() const noexcept { return text_; }

 private:
  TensorError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

}  // namespace vornek::tensor
