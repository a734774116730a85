#include "node/music/stable_audio_cell.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/blocking_file.hpp"
#include "model_cache/hub_names.hpp"
#include "runtime/error.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::music {

namespace {

using audio::music::MusicError;
using audio::music::StableAudioConfig;
using audio::music::StableAudioPipeline;

runtime::Awaitable<MusicAccess> load_stable_audio_backend(StableAudioConfig config) {
  // The repository becomes a URL and a path in the Hub cache. The loader refuses an id that
  // could name another path as a tensor-library failure; from JavaScript it is the Hub
  // failure it is, before anything is loaded.
  if (!config.local_weights_path) {
    if (auto valid = model_cache::check_repo_id(config.hf_repo); !valid) {
      co_return std::unexpected(
          MusicError::hf_hub(config.hf_repo, common::FileError{0, valid.error()}));
    }
  }
  auto loading = StableAudioPipeline::load(std::move(config));
  auto pipeline = co_await std::move(loading);
  if (!pipeline) co_return std::unexpected(std::move(pipeline.error()));
  co_return std::make_shared<audio::music::StableAudioBackend>(std::move(*pipeline));
}

}  // namespace

StableAudioLoader stable_audio_loader() {
  return [](StableAudioConfig config) { return load_stable_audio_backend(std::move(config)); };
}

runtime::Awaitable<MusicAccess> StableAudioCell::access() {
  auto loading = backend_.get_or_load([this] { return loader_(config_); });
  MusicAccess backend = co_await std::move(loading);
  co_return backend;
}

}  // namespace vornek::node::music
