#include <asio/awaitable.hpp>

#include "audio/tts/kokoro_engine.hpp"
#include "audio/tts/tts_model.hpp"

namespace vornek::audio::tts {
namespace {

// VibeVoice and Qwen3-TTS have no C++ implementation: they exist as names, so that a caller
// who chooses them learns why nothing loads.
TtsLibraryError not_in_this_build(TtsEngine engine) {
  return TtsLibraryError{std::string(engine_name(engine)) + " is not part of this build", true};
}

class ModelLibrary final : public TtsModelLibrary {
 public:
  runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load(
      TtsLoadConfig config) override {
    if (!engine_in_this_build(config.engine))
      co_return std::unexpected(not_in_this_build(config.engine));
    auto loading = load_kokoro({.cache_dir = std::move(config.cache_dir)});
    co_return co_await std::move(loading);
  }
};

}  // namespace

bool engine_in_this_build(TtsEngine engine) {
  return engine == TtsEngine::Kokoro;
}

std::shared_ptr<TtsModelLibrary> default_model_library() {
  static const std::shared_ptr<TtsModelLibrary> library = std::make_shared<ModelLibrary>();
  return library;
}

}  // namespace vornek::audio::tts
