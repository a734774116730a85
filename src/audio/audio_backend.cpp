/*
 * Turns an audio failure into one line of text, a prefix chosen by its kind and then the stored
 * text, and supplies the life-cycle behaviour a back-end inherits unless it overrides it.
 */
#include "audio/audio_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::audio {

std::string AudioError::message() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::BackendNotLoaded:
      prefix = "backend not loaded: ";
      break;
    case Kind::InvalidInput:
      prefix = "invalid input: ";
      break;
    case Kind::Unsupported:
      prefix = "capability not supported: ";
      break;
    case Kind::Backend:
      prefix = "backend error: ";
      break;
    case Kind::Io:
      prefix = "io: ";
      break;
    case Kind::Serialization:
      prefix = "serde: ";
      break;
  }
  return std::string(prefix) + text_;
}

// A default-constructed expected holds the void value, which means success. The co_return makes
// the body a coroutine although it awaits nothing.
runtime::Awaitable<std::expected<void, AudioError>> AudioBackend::load() {
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<std::expected<void, AudioError>> AudioBackend::unload() {
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<bool> AudioBackend::is_loaded() {
  co_return true;
}

}  // namespace vornek::audio
