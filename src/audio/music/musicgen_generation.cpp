#include "audio/music/musicgen_generation.hpp"

namespace vornek::audio::music {

std::expected<std::vector<float>, MusicError> generate_samples(const tokenizer::Tokenizer&,
                                                               TorchMusicGen&,
                                                               const MusicGenConfig&,
                                                               std::string_view, float) {
  return std::unexpected(MusicError::other("MusicGen generation is not built yet"));
}

}  // namespace vornek::audio::music
