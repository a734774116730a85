#pragma once
// The settings of the in-process text-to-speech back-end: which engine, the voice, the language,
// a requested sample rate (checked only: the output rate is always the model's) and the model
// cache directory. The provider holds one set; each synthesis may bring its own, which is laid
// over the provider's field by field.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "audio/tts/tts_error.hpp"

namespace vornek::audio::tts {

enum class TtsEngine : std::uint8_t { Kokoro = 0, VibeVoice = 1, Qwen3Tts = 2 };

//! "kokoro", "vibevoice" or "qwen3_tts": the name in the provider id and in the engine texts.
std::string_view engine_name(TtsEngine engine);

//! The voice the Kokoro engine speaks with when none is named.
inline constexpr std::string_view kKokoroDefaultVoice = "af_bella";

struct TtsOptions {
  std::optional<TtsEngine> engine = {};  //!< absent: Kokoro
  std::optional<std::string> voice = {};
  std::optional<std::string> language = {};
  std::optional<std::uint32_t> sample_rate = {};
  std::optional<std::string> cache_dir = {};

  //! Voice, then language, then sample rate: the first given but empty (or 0) fails
  //! (InvalidOptions).
  std::expected<void, TtsError> validate() const;
  //! Each field of `call` where it is present, else this one's.
  TtsOptions overlaid_by(const TtsOptions& call) const;
  TtsEngine engine_or_default() const { return engine.value_or(TtsEngine::Kokoro); }
};

}  // namespace vornek::audio::tts
