/*
 * Turns a speech-to-text error into readable text, the kind's prefix ahead of the stored text, and
 * supplies the default streaming call, which refuses through that same error type.
 */
#include "audio/stt_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::audio {

std::string SttError::message() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::EngineNotAvailable:
      prefix = "STT engine not available: ";
      break;
    case Kind::InvalidOptions:
      prefix = "invalid options: ";
      break;
    case Kind::ModelLoad:
      prefix = "model load failed: ";
      break;
    case Kind::Transcription:
      prefix = "transcription failed: ";
      break;
    case Kind::Unsupported:
      prefix = "capability not supported: ";
      break;
    case Kind::Io:
      prefix = "io: ";
      break;
  }
  return std::string(prefix) + text_;
}

runtime::Awaitable<std::expected<Transcript, SttError>> SttBackend::transcribe_stream(
    std::string, std::optional<std::string>) {
  // Using co_return makes this a coroutine, so the refusal reaches the caller as the awaited
  // result.
  co_return std::unexpected(SttError::unsupported("streaming transcription"));
}

}  // namespace vornek::audio
