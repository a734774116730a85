#pragma once
// TtsError: the failures of text-to-speech back-ends, each kind a fixed prefix before its
// payload. The in-process back-end produces InvalidOptions, ModelLoad, Synthesis and
// EngineNotAvailable; Unsupported comes from the interface's defaults; the network kinds belong
// to back-ends that speak to a server.

#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_backend.hpp"

namespace vornek::audio::tts {

using audio::AudioError;

class TtsError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOptions,      //!< "tts invalid options: {text}"
    ModelLoad,           //!< "tts model load failed: {text}"
    Synthesis,           //!< "tts synthesis failed: {text}"
    EngineNotAvailable,  //!< "tts engine not available: {text}"
    Unsupported,         //!< "tts capability not supported: {text}"
    Auth,                //!< "tts auth failed: {text}"
    RateLimited,         //!< "tts rate limited (retry_after_seconds=Some(n)|None): {text}"
    ServerStatus,        //!< "tts server returned {status} for {url}: {text (the body)}"
    Http,                //!< "tts http error: {text}"
    Decode,              //!< "tts failed to decode response body: {text}"
    Audio,               //!< the AudioError's own text
  };

  static TtsError invalid_options(std::string text) {
    return {Kind::InvalidOptions, std::move(text)};
  }
  static TtsError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static TtsError synthesis(std::string text) { return {Kind::Synthesis, std::move(text)}; }
  static TtsError engine_not_available(std::string text) {
    return {Kind::EngineNotAvailable, std::move(text)};
  }
  static TtsError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static TtsError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static TtsError rate_limited(std::optional<std::uint64_t> retry_after_seconds,
                               std::string message) {
    TtsError error(Kind::RateLimited, std::move(message));
    error.retry_after_seconds_ = retry_after_seconds;
    return error;
  }
  static TtsError server_status(std::uint16_t status, std::string url, std::string body) {
    TtsError error(Kind::ServerStatus, std::move(body));
    error.status_ = status;
    error.url_ = std::move(url);
    return error;
  }
  static TtsError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static TtsError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static TtsError audio(AudioError error) {
    TtsError wrapped(Kind::Audio, {});
    wrapped.audio_ = std::move(error);
    return wrapped;
  }

  Kind kind() const noexcept { return kind_; }
  //! The payload's text (the message of RateLimited, the body of ServerStatus); empty for Audio.
  const std::string& text() const noexcept { return text_; }
  const std::optional<std::uint64_t>& retry_after_seconds() const noexcept {
    return retry_after_seconds_;
  }
  std::uint16_t status() const noexcept { return status_; }
  const std::string& url() const noexcept { return url_; }
  //! The wrapped error of Audio; empty for the other kinds.
  const std::optional<AudioError>& audio_error() const noexcept { return audio_; }
  std::string message() const;
  bool operator==(const TtsError&) const = default;

 private:
  TtsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> retry_after_seconds_;
  std::uint16_t status_ = 0;
  std::string url_;
  std::optional<AudioError> audio_;
};

//! The life-cycle form of a failure: InvalidOptions becomes InvalidInput and EngineNotAvailable
//! or Unsupported become Unsupported, each with the same payload; Audio gives back the wrapped
//! error; every other kind becomes Backend with the full text.
AudioError to_audio_error(const TtsError& error);

}  // namespace vornek::audio::tts
