#pragma once
// AudioError: the failure of an audio back-end's life cycle (the speech back-ends' `load` and
// `unload`), each kind a fixed prefix before its payload's text.

#include <cstdint>
#include <string>

namespace vornek::llm {

class AudioError {
 public:
  enum class Kind : std::uint8_t {
    BackendNotLoaded,  //!< "backend not loaded: {text}"
    InvalidInput,      //!< "invalid input: {text}"
    Unsupported,       //!< "capability not supported: {text}"
    Backend,           //!< "backend error: {text}"
    Io,                //!< "io: {the I/O error's text}"
    Serialization,     //!< "serde: {the JSON error with its line and column}"
  };

  static AudioError backend_not_loaded(std::string text) {
    return {Kind::BackendNotLoaded, std::move(text)};
  }
  static AudioError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  static AudioError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static AudioError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static AudioError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AudioError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  //! The payload's text, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  std::string message() const;
  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace vornek::llm
