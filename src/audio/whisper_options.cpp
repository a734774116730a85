/*
 * Maps a Whisper model size to its short name, builds the model's file name from that, so that
 * LargeV3 gives "ggml-large-v3.bin", and rejects options whose device or language is present but
 * empty.
 */
#include "audio/whisper_options.hpp"

namespace vornek::audio {

std::string_view whisper_model_name(WhisperModel model) noexcept {
  switch (model) {
    case WhisperModel::Tiny:
      return "tiny";
    case WhisperModel::Base:
      return "base";
    case WhisperModel::Small:
      return "small";
    case WhisperModel::Medium:
      return "medium";
    case WhisperModel::LargeV3:
      return "large-v3";
  }
  // Reached only when the value matches no enumerator, as a cast integer can.
  return "small";
}

std::string whisper_model_file(WhisperModel model) {
  return "ggml-" + std::string(whisper_model_name(model)) + ".bin";
}

std::expected<void, SttError> WhisperCppOptions::validate() const {
  if (device && device->empty()) {
    return std::unexpected(SttError::invalid_options("device must not be empty when specified"));
  }
  if (language && language->empty()) {
    return std::unexpected(SttError::invalid_options("language must not be empty when specified"));
  }
  return {};
}

}  // namespace vornek::audio
