#pragma once
// The Kokoro engine of the text-to-speech library: the Kokoro-82M ONNX export run on ONNX
// Runtime. Its graph ("onnx/model.onnx"), phoneme vocabulary ("tokenizer.json") and voices
// ("voices/{voice}.bin", fetched when first used) come from its Hub repository through the model
// cache. A text becomes phonemes through espeak-ng, the phonemes token ids between two 0 pads,
// and the voice's style row for that many tokens goes with them; the graph answers float32
// samples at 24 kHz, mono.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/tts/espeak_phonemizer.hpp"
#include "audio/tts/tts_model.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::tts {

inline constexpr const char* kKokoroRepo = "onnx-community/Kokoro-82M-v1.0-ONNX";
inline constexpr const char* kKokoroGraphFile = "onnx/model.onnx";
inline constexpr const char* kKokoroVocabularyFile = "tokenizer.json";
inline constexpr std::uint32_t kKokoroSampleRate = 24000;

struct KokoroSettings {
  std::optional<std::string> cache_dir;  //!< absent: the model cache's default root
  EspeakSettings espeak = {};
};

//! The model, its graph and vocabulary fetched and loaded; a voice is fetched on first use.
//! Failures: espeak-ng missing (a missing part), the cache root, a download ("failed to
//! download {file}: …"), the vocabulary, or the session ("onnx session failed: …").
runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load_kokoro(
    KokoroSettings settings);

}  // namespace vornek::audio::tts
