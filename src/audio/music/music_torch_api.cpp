/*
 * Opens the music part of the libtorch library, from a given path or once from the default one.
 */
#include "audio/music/music_torch_api.hpp"

#include "tensor/torch_library.hpp"

namespace vornek::audio::music {

std::expected<MusicTorchApi*, tensor::TensorError> open_music_torch_api(const std::string& path) {
  return tensor::open_torch_part<VornekTorchMusicEntry, MusicTorchApi>(
      path, "vornek_torch_music_entry", k_music_torch_api_version, "music");
}

std::expected<MusicTorchApi*, tensor::TensorError> music_torch_api() {
  // The first result is kept for the whole process, so a failed opening is not retried.
  static const std::expected<MusicTorchApi*, tensor::TensorError> opened =
      open_music_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::audio::music
