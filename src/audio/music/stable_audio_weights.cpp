/*
 * Fills a weight map from a Stable Audio checkpoint, either at a path the caller already has or
 * after getting the file through the Hub. The fetching coroutine opens a client, waits for the
 * file's path, then runs the same blocking loader on the pool that a caller with a local file
 * would use. Each step starts only when the one before it succeeded, and failures come back as
 * values.
 */
#include "audio/music/stable_audio_weights.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/music/checkpoint_weights.hpp"
#include "audio/music/stable_audio_keys.hpp"
#include "model_cache/download_progress.hpp"
#include "model_cache/hub_client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"

namespace vornek::audio::music {

std::expected<void, tensor::TensorError> load_stable_audio_weights(const std::string& path,
                                                                   const tensor::Device& device,
                                                                   TorchWeightMap& weights) {
  StableAudioKeyRemap remap;
  // The callback holds `remap` by reference, so the remapper must stay alive through the read; it
  // also sees every rename before it reports.
  auto read = read_checkpoint_weights(
      path, device, weights, [&remap](const std::string& name) { return remap.rename(name); });
  if (!read) return read;
  // Counts the whole map: entries present before this load are included, and tensors that end
  // under one name count once.
  remap.report_loaded(weights.size());
  return {};
}

runtime::Awaitable<std::expected<void, tensor::TensorError>> fetch_stable_audio_weights(
    std::string hf_repo, tensor::Device device, std::shared_ptr<TorchWeightMap> weights) {
  using Outcome = std::expected<void, tensor::TensorError>;
  auto opening = model_cache::HubClient::open();
  std::expected<model_cache::HubClient, model_cache::HubOpenError> client =
      co_await std::move(opening);
  if (!client) {
    co_return std::unexpected(
        tensor::TensorError::io("hf-hub init failed: " + std::move(client.error().text)));
  }
  // The checkpoint is read from disk on the blocking pool; a pool task that throws is reported
  // with the step it ended.
  auto downloading = client->download(hf_repo, "main", k_stable_audio_checkpoint_file,
                                      std::make_shared<model_cache::NoProgress>());
  std::expected<std::string, std::string> path = co_await std::move(downloading);
  if (!path) {
    co_return std::unexpected(
        tensor::TensorError::io("hf-hub fetch failed for " + hf_repo + ": " + path.error()));
  }
  // The task owns copies of the path and device and a share of the map, so it needs nothing from
  // the coroutine's frame while it runs on another thread.
  auto loading = runtime::run_blocking_or(
      [path = *path, device, weights]() -> Outcome {
        return load_stable_audio_weights(path, device, *weights);
      },
      [](const std::string& cause) -> Outcome {
        return std::unexpected(tensor::TensorError::library("blocking task join failed: " + cause));
      });
  Outcome loaded = co_await std::move(loading);
  co_return loaded;
}

}  // namespace vornek::audio::music
