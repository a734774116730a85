#include "audio/music/musicgen_backend.hpp"

#include <utility>

namespace vornek::audio::music {

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options) {
  const MusicGenVariant variant = options.variant;
  return make_musicgen_backend(std::move(options), MusicGenConfig::musicgen(variant));
}

std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options) {
  return make_audiogen_backend(std::move(options), MusicGenConfig::audiogen());
}

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions, MusicGenConfig) {
  return nullptr;
}

std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions, MusicGenConfig) {
  return nullptr;
}

}  // namespace vornek::audio::music
