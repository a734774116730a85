#pragma once
// SttBackend: a speech-to-text back-end that runs in this process. It transcribes one local audio
// file per call and answers when the transcript is complete; streaming transcription is refused
// unless a back-end offers it.
//
// SttError: its failure, a fixed prefix per kind before its text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_backend.hpp"
#include "common/blocking_file.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio {

class SttError {
 public:
  enum class Kind : std::uint8_t {
    EngineNotAvailable,  //!< "STT engine not available: {text}"
    InvalidOptions,      //!< "invalid options: {text}"
    ModelLoad,           //!< "model load failed: {text}"
    Transcription,       //!< "transcription failed: {text}"
    Unsupported,         //!< "capability not supported: {text}"
    Io,                  //!< "io: {the I/O error's text}"
  };

  static SttError engine_not_available(std::string text) {
    return {Kind::EngineNotAvailable, std::move(text)};
  }
  static SttError invalid_options(std::string text) {
    return {Kind::InvalidOptions, std::move(text)};
  }
  static SttError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static SttError transcription(std::string text) { return {Kind::Transcription, std::move(text)}; }
  static SttError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static SttError io(const common::FileError& error) { return {Kind::Io, error.numbered()}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  //! The kind's prefix and the text.
  std::string message() const;

 private:
  SttError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

struct TranscriptSegment {
  std::string text;  //!< as the engine gave it, not trimmed
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const TranscriptSegment&) const = default;
};

struct Transcript {
  std::string text;  //!< the segments' texts joined, trimmed at both ends
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> language;
  bool operator==(const Transcript&) const = default;
};

class SttBackend : public AudioBackend {
 public:
  std::string_view kind() const final { return "stt"; }
  //! `language`, when given, is the language of the speech; else the back-end's default, or
  //! whatever it detects.
  virtual runtime::Awaitable<std::expected<Transcript, SttError>> transcribe(
      std::string audio_path, std::optional<std::string> language) = 0;
  //! Refused with Unsupported "streaming transcription" unless a back-end offers it.
  virtual runtime::Awaitable<std::expected<Transcript, SttError>> transcribe_stream(
      std::string audio_path, std::optional<std::string> language);
};

}  // namespace vornek::audio
