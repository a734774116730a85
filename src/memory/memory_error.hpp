#pragma once
// MemoryError: the one failure of the memory store, its search and its back-ends. Seven kinds,
// each a fixed prefix before its payload's text.

#include <cstdint>
#include <optional>
#include <string>

#include "memory/zarn/zarn_error.hpp"

namespace vornek::memory {

class MemoryError {
 public:
  enum class Kind : std::uint8_t {
    NoEmbedder,     //!< "no embedding model configured — use Memory::new() instead of Memory::local()"
    Zarn,           //!< "ZARN error: {codec's message}"
    Embedding,      //!< "embedding model error: {text}"
    NotFound,       //!< "entry not found: {text}"
    Serialization,  //!< "serialization error: {text}"
    Io,             //!< "I/O error: {the system's text}"
    Backend,        //!< "backend error: {text}"
  };

  static MemoryError no_embedder() { return {Kind::NoEmbedder, {}}; }
  static MemoryError zarn(zarn::ZarnError error) {
    MemoryError made{Kind::Zarn, {}};
    made.zarn_ = std::move(error);
    return made;
  }
  static MemoryError embedding(std::string text) { return {Kind::Embedding, std::move(text)}; }
  static MemoryError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static MemoryError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  //! `text` is the operating system's own text of the failure (strerror and " (os error N)").
  static MemoryError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static MemoryError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  //! The payload's text (empty for NoEmbedder and Zarn).
  const std::string& text() const noexcept { return text_; }
  //! The codec's failure of a Zarn error.
  const std::optional<zarn::ZarnError>& zarn_error() const noexcept { return zarn_; }
  //! The kind's prefix and the payload's text.
  std::string message() const;

 private:
  MemoryError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  std::string text_;
  std::optional<zarn::ZarnError> zarn_;
  Kind kind_;
};

}  // namespace vornek::memory
