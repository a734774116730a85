#pragma once
// A Stable Audio checkpoint read into a weight map: the one safetensors file, its tensors renamed
// from the training layout to the components' scopes (stable_audio_keys.hpp) and converted by the
// map. The file is memory-mapped while it is read and each tensor is copied out of the mapping
// once; the mapping is gone by the time the loader returns.
//
// Without a local file, the checkpoint is the repository's "model.safetensors" at "main", fetched
// through the Hub client (its cache, HF_ENDPOINT and HF_TOKEN, as every download of the module).

#include <expected>
#include <memory>
#include <string>

#include "audio/music/music_torch_api.hpp"
#include "runtime/asio_fwd.hpp"
#include "tensor/device.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

//! The file a checkpoint repository holds the whole checkpoint in.
inline constexpr const char* k_stable_audio_checkpoint_file = "model.safetensors";

//! Reads every tensor of the file at `path` into `weights` under its component name, in the
//! file's order (a name given twice keeps the later tensor), then logs the load's totals. A
//! failure to open, map or parse the file reads "path: {quoted path} {cause}"; a tensor the map
//! cannot convert fails with the map's own text. Blocking: run it on the blocking pool.
std::expected<void, tensor::TensorError> load_stable_audio_weights(const std::string& path,
                                                                   const tensor::Device& device,
                                                                   TorchWeightMap& weights);

//! Downloads the checkpoint of `hf_repo` (or finds it in the Hub cache) and reads it into
//! `weights` on the blocking pool. Failures: "hf-hub init failed: {}" when the Hub settings
//! cannot be made, "hf-hub fetch failed for {hf_repo}: {the client's text}" for the download (a
//! repository id that could name another path is refused there, before any request), then
//! those of load_stable_audio_weights.
runtime::Awaitable<std::expected<void, tensor::TensorError>> fetch_stable_audio_weights(
    std::string hf_repo, tensor::Device device, std::shared_ptr<TorchWeightMap> weights);

}  // namespace vornek::audio::music
