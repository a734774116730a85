/*
 * Turns a text-to-speech failure into its display text, and into the error type that audio
 * back-ends share.
 */
#include "audio/tts/tts_error.hpp"

namespace vornek::audio::tts {

std::string TtsError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "tts invalid options: " + text_;
    case Kind::ModelLoad:
      return "tts model load failed: " + text_;
    case Kind::Synthesis:
      return "tts synthesis failed: " + text_;
    case Kind::EngineNotAvailable:
      return "tts engine not available: " + text_;
    case Kind::Unsupported:
      return "tts capability not supported: " + text_;
    case Kind::Auth:
      return "tts auth failed: " + text_;
    // A wait of 30 gives "retry_after_seconds=Some(30)", and an absent one gives "None"; zero is a
    // present value and prints as "Some(0)".
    case Kind::RateLimited: {
      const std::string after = retry_after_seconds_
                                    ? "Some(" + std::to_string(*retry_after_seconds_) + ")"
                                    : std::string("None");
      return "tts rate limited (retry_after_seconds=" + after + "): " + text_;
    }
    case Kind::ServerStatus:
      return "tts server returned " + std::to_string(status_) + " for " + url_ + ": " + text_;
    case Kind::Http:
      return "tts http error: " + text_;
    case Kind::Decode:
      return "tts failed to decode response body: " + text_;
    case Kind::Audio:
      return audio_ ? audio_->message() : std::string();
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return text_;
}

// The named kinds pass on the bare payload, while the rest keep the prefix in their text:
// Synthesis with "x" becomes a backend error saying "tts synthesis failed: x".
AudioError to_audio_error(const TtsError& error) {
  switch (error.kind()) {
    case TtsError::Kind::InvalidOptions:
      return AudioError::invalid_input(error.text());
    case TtsError::Kind::EngineNotAvailable:
    case TtsError::Kind::Unsupported:
      return AudioError::unsupported(error.text());
    case TtsError::Kind::Audio:
      // The audio() factory sets this; without it the error falls through to the backend form.
      if (error.audio_error()) return *error.audio_error();
      break;
    default:
      break;
  }
  return AudioError::backend(error.message());
}

}  // namespace vornek::audio::tts
