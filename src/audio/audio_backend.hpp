#pragma once
// AudioBackend: what every in-process audio back-end offers, speech-to-text, text-to-speech and
// music alike: its identifier and kind, and its life cycle. A back-end without a model of its
// own to manage keeps the defaults: load and unload succeed at once, and it always counts as
// loaded.
//
// AudioError: the failure of that life cycle, a fixed prefix per kind before its text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/blocking_file.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio {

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
  static AudioError io(const common::FileError& error) { return {Kind::Io, error.numbered()}; }
  static AudioError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  //! The kind's prefix and the text.
  std::string message() const;
  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual std::string_view id() const = 0;
  //! "stt", "tts" or "music".
  virtual std::string_view kind() const = 0;
  virtual runtime::Awaitable<std::expected<void, AudioError>> load();
  virtual runtime::Awaitable<std::expected<void, AudioError>> unload();
  virtual runtime::Awaitable<bool> is_loaded();
};

}  // namespace vornek::audio
