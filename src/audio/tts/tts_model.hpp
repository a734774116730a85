#pragma once
// The text-to-speech model library behind TtsProvider: it loads one engine's model and
// synthesizes on it. The provider only chooses the engine, the cache directory and the request's
// text, voice and language; what files a model uses and how it speaks is the library's.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/tts/tts_options.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::tts {

//! A failure of the library: its own text, marked when a part this build lacks is the cause
//! (the provider then reports EngineNotAvailable rather than a load or synthesis failure).
struct TtsLibraryError {
  std::string text;
  bool engine_missing = false;
};

struct TtsLoadConfig {
  TtsEngine engine = TtsEngine::Kokoro;
  std::optional<std::string> cache_dir;  //!< absent: the model cache's default root
};

struct TtsRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> language;
};

struct TtsAudio {
  std::vector<float> samples;  //!< interleaved when channels > 1
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

//! A loaded model; the provider's slot lets one synthesis run at a time. A synthesis may fetch
//! what its request needs (a voice) before its heavy part, which runs on the blocking pool; that
//! part owns what it touches, since an abandoned call does not stop it.
class TtsModel {
 public:
  virtual ~TtsModel() = default;
  virtual runtime::Awaitable<std::expected<TtsAudio, TtsLibraryError>> synthesize(
      TtsRequest request) = 0;
};

class TtsModelLibrary {
 public:
  virtual ~TtsModelLibrary() = default;
  //! Fetches what the engine needs and builds its model; the heavy part runs on the blocking
  //! pool.
  virtual runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load(
      TtsLoadConfig config) = 0;
};

//! Whether this build's library has `engine`: Kokoro alone.
bool engine_in_this_build(TtsEngine engine);

//! This build's library: Kokoro on ONNX Runtime; VibeVoice and Qwen3-TTS are not part of it and
//! fail with "{engine} is not part of this build".
std::shared_ptr<TtsModelLibrary> default_model_library();

}  // namespace vornek::audio::tts
