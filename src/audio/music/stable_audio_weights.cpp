#include "audio/music/stable_audio_weights.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/music/stable_audio_keys.hpp"
#include "common/blocking_file.hpp"
#include "common/debug_quote.hpp"
#include "model_cache/download_progress.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"
#include "tensor/safetensors_file.hpp"

namespace vornek::audio::music {

namespace {

tensor::TensorError stable_audio_weights_error(tensor::TensorError::Kind kind, std::string text) {
  using Kind = tensor::TensorError::Kind;
  switch (kind) {
    case Kind::Io:
      return tensor::TensorError::io(std::move(text));
    case Kind::Format:
      return tensor::TensorError::format(std::move(text));
    case Kind::Unsupported:
      return tensor::TensorError::unsupported(std::move(text));
    case Kind::Memory:
      return tensor::TensorError::memory(std::move(text));
    case Kind::Shape:
      return tensor::TensorError::shape(std::move(text));
    case Kind::Library:
      break;
  }
  return tensor::TensorError::library(std::move(text));
}

// The file's failures name it once, in front: the reader's own texts begin with the file too,
// which would then be said twice.
tensor::TensorError stable_audio_file_error(const std::string& path,
                                            const tensor::TensorError& cause) {
  std::string text = cause.message();
  const std::string own = "safetensors file " + path + ": ";
  if (text.starts_with(own)) text.erase(0, own.size());
  return stable_audio_weights_error(cause.kind(),
                                    "path: " + common::debug_quote(path) + " " + text);
}

}  // namespace

std::expected<void, tensor::TensorError> load_stable_audio_weights(const std::string& path,
                                                                   const tensor::Device& device,
                                                                   TorchWeightMap& weights) {
  // The system would be given the path cut short at the NUL, and read another file.
  if (common::path_has_nul(path)) {
    return std::unexpected(
        stable_audio_file_error(path, tensor::TensorError::io(common::nul_in_path_error().text)));
  }
  if (device.kind != tensor::Device::Kind::Cpu) {
    return std::unexpected(tensor::TensorError::unsupported(
        "device " + device.name() + " is not available: this build computes on the CPU only"));
  }
  auto file = tensor::SafetensorsFile::open(path);
  if (!file) return std::unexpected(stable_audio_file_error(path, file.error()));
  StableAudioKeyRemap remap;
  for (const tensor::SafetensorsEntry& entry : file->tensors()) {
    const std::string name = remap.rename(entry.name);
    const tensor::WeightView view{entry.dtype, entry.shape, file->bytes(entry)};
    if (auto inserted = weights.insert(name, view); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  remap.report_loaded(weights.size());
  return {};
}

runtime::Awaitable<std::expected<void, tensor::TensorError>> fetch_stable_audio_weights(
    std::string hf_repo, tensor::Device device, std::shared_ptr<TorchWeightMap> weights) {
  using Outcome = std::expected<void, tensor::TensorError>;
  // The settings read the token file, and the checkpoint is read from disk: both on the
  // blocking pool. A pool task that throws is reported with the step it ended.
  auto reading = runtime::run_blocking_or(
      [] { return model_cache::hub_settings_from_environment(); },
      [](std::string cause) -> std::expected<model_cache::HubSettings, std::string> {
        return std::unexpected(std::move(cause));
      });
  std::expected<model_cache::HubSettings, std::string> settings = co_await std::move(reading);
  if (!settings) {
    co_return std::unexpected(
        tensor::TensorError::io("hf-hub init failed: " + std::move(settings.error())));
  }
  const model_cache::HubClient client = model_cache::HubClient::create(std::move(*settings));
  auto downloading = client.download(hf_repo, "main", k_stable_audio_checkpoint_file,
                                     std::make_shared<model_cache::NoProgress>());
  std::expected<std::string, std::string> path = co_await std::move(downloading);
  if (!path) {
    co_return std::unexpected(
        tensor::TensorError::io("hf-hub fetch failed for " + hf_repo + ": " + path.error()));
  }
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
