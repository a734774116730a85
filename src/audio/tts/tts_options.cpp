/*
 * Names the engines, rejects settings that are given but empty, and lays one set over another.
 */
#include "audio/tts/tts_options.hpp"

namespace vornek::audio::tts {

std::string_view engine_name(TtsEngine engine) {
  switch (engine) {
    case TtsEngine::Kokoro:
      return "kokoro";
    case TtsEngine::VibeVoice:
      return "vibevoice";
    case TtsEngine::Qwen3Tts:
      return "qwen3_tts";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "kokoro";
}

std::expected<void, TtsError> TtsOptions::validate() const {
  if (voice && voice->empty()) {
    return std::unexpected(TtsError::invalid_options("voice must not be empty when specified"));
  }
  if (language && language->empty()) {
    return std::unexpected(TtsError::invalid_options("language must not be empty when specified"));
  }
  if (sample_rate && *sample_rate == 0) {
    return std::unexpected(TtsError::invalid_options("sample_rate must be > 0 when specified"));
  }
  return {};
}

// Looks at presence, not content: a `call` with voice "" replaces a provider's "af_bella", so
// validate() has to run on the merged set to catch it.
TtsOptions TtsOptions::overlaid_by(const TtsOptions& call) const {
  return TtsOptions{
      .engine = call.engine ? call.engine : engine,
      .voice = call.voice ? call.voice : voice,
      .language = call.language ? call.language : language,
      .sample_rate = call.sample_rate ? call.sample_rate : sample_rate,
      .cache_dir = call.cache_dir ? call.cache_dir : cache_dir,
  };
}

}  // namespace vornek::audio::tts
