#pragma once
// The music back-ends' blocking work (loading the library, reading checkpoints, generating) on
// the runtime's blocking pool, its failures as MusicErrors: one join-failure text for all of
// them, whichever back-end ran the work.

#include <expected>
#include <string>
#include <utility>

#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/blocking.hpp"

namespace vornek::audio::music {

//! The Other text of blocking work that threw, or that could not be started: "blocking task
//! join failed: {cause}".
MusicError music_join_failure(const std::string& cause);

//! Runs `work` (which answers its own MusicError) on the blocking pool; work that throws instead
//! is reported as the join failure it is. The awaiting task's cancellation still unwinds it.
template <class T, class F>
runtime::Awaitable<std::expected<T, MusicError>> music_blocking(F work) {
  return runtime::run_blocking_or(std::move(work),
                                  [](const std::string& cause) -> std::expected<T, MusicError> {
                                    return std::unexpected(music_join_failure(cause));
                                  });
}

//! The libtorch library's music interface, opened on the blocking pool (opening it loads
//! libtorch); a library that cannot be opened is a Tensor error.
runtime::Awaitable<std::expected<MusicTorchApi*, MusicError>> open_music_torch_api_blocking();

}  // namespace vornek::audio::music
