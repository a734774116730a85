#include "audio/music/musicgen_config.hpp"

namespace vornek::audio::music {

std::int64_t EncodecConfig::hop_length() const {
  std::int64_t hop = 1;
  for (const std::int64_t ratio : upsampling_ratios) hop *= ratio;
  return hop;
}

MusicGenConfig MusicGenConfig::musicgen(MusicGenVariant) { return {}; }

MusicGenConfig MusicGenConfig::audiogen() { return {}; }

std::expected<void, tensor::TensorError> check_musicgen_config(const MusicGenConfig&) {
  return {};
}

std::vector<TensorSpec> musicgen_tensors(const MusicGenConfig&) { return {}; }

}  // namespace vornek::audio::music
