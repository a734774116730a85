/*
 * Words the shared join failure and opens the music interface off the awaiting thread, turning a
 * TensorError into a MusicError.
 */
#include "audio/music/music_blocking.hpp"

#include <asio/awaitable.hpp>

namespace vornek::audio::music {

MusicError music_join_failure(const std::string& cause) {
  return MusicError::other("blocking task join failed: " + cause);
}

runtime::Awaitable<std::expected<MusicTorchApi*, MusicError>> open_music_torch_api_blocking() {
  // T appears only in music_blocking's return type, so it cannot be deduced and is spelled out.
  auto opening = music_blocking<MusicTorchApi*>([]() -> std::expected<MusicTorchApi*, MusicError> {
    auto api = music_torch_api();
    if (!api) return std::unexpected(MusicError::tensor(api.error()));
    return *api;
  });
  std::expected<MusicTorchApi*, MusicError> api = co_await std::move(opening);
  co_return api;
}

}  // namespace vornek::audio::music
