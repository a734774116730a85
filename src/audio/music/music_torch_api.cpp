#include "audio/music/music_torch_api.hpp"

#include <fmt/format.h>

#include "tensor/torch_library.hpp"

namespace vornek::audio::music {

std::expected<MusicTorchApi*, tensor::TensorError> open_music_torch_api(const std::string& path) {
  // Opening the library first sets torch's threads; the entry is then found in it, loaded.
  auto torch = tensor::open_torch_library(path);
  if (!torch) return std::unexpected(std::move(torch.error()));
  auto entry = tensor::torch_library_entry<VornekTorchMusicEntry>(path, "vornek_torch_music_entry",
                                                                  k_music_torch_api_version);
  if (!entry) {
    return std::unexpected(tensor::TensorError::library(fmt::format(
        "cannot load the music part of the libtorch library {}: {}", path, entry.error())));
  }
  return (*entry)->open();
}

std::expected<MusicTorchApi*, tensor::TensorError> music_torch_api() {
  static const std::expected<MusicTorchApi*, tensor::TensorError> opened =
      open_music_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::audio::music
