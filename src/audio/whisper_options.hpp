#pragma once
// The settings of the speech-to-text back-ends: the whisper.cpp back-end's model sizes and
// options, and the faster-whisper back-end's configuration record with its defaults.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/stt_backend.hpp"

namespace vornek::audio {

//! The Hub repository the whisper.cpp model files come from: whisper.cpp's own model repository,
//! the one its download script fetches from, which holds all five files under these names.
inline constexpr std::string_view kWhisperModelRepository = "ggerganov/whisper.cpp";

enum class WhisperModel : std::uint8_t { Tiny, Base, Small, Medium, LargeV3 };

//! "tiny", "base", "small", "medium", "large-v3".
std::string_view whisper_model_name(WhisperModel model) noexcept;
//! "ggml-{name}.bin".
std::string whisper_model_file(WhisperModel model);

struct WhisperCppOptions {
  WhisperModel model = WhisperModel::Small;
  std::optional<std::string> device;    //!< carried; the context always runs on the CPU
  std::optional<std::string> language;  //!< the default language of every transcription
  std::optional<bool> diarize;          //!< carried; whisper.cpp does not label speakers
  //! The model cache root as given; the default root when absent.
  std::optional<std::string> cache_dir;

  //! `device`, then `language`: given but empty fails with InvalidOptions "device must not be
  //! empty when specified" (or "language ...").
  std::expected<void, SttError> validate() const;
};

struct FasterWhisperDecodeOptions {
  std::string compute_type = "int8";
  std::uint32_t beam_size = 5;
  std::uint32_t best_of = 5;
  std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  std::vector<std::int32_t> suppress_tokens = {-1};
  std::optional<float> patience;
  std::optional<float> length_penalty;
  std::optional<std::string> initial_prompt;
};

//! The faster-whisper back-end's settings. Its engine is not part of this build: the record is
//! what the JavaScript back-end class starts from.
struct FasterWhisperConfig {
  static constexpr std::string_view kBackendName = "faster-whisper";
  std::string model_id = "Systran/faster-whisper-tiny";
  std::optional<std::string> revision;
  std::optional<std::string> model_dir;
  FasterWhisperDecodeOptions decode;
};

}  // namespace vornek::audio
