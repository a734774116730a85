#pragma once
// A safetensors checkpoint read into a weight map, for every music model that loads one file:
// the file is memory-mapped while it is read (its header and each tensor's byte range checked
// against the file's size by the reader), each tensor is copied out once under the name the
// caller gives it, and the mapping is gone by the time the reader returns.

#include <expected>
#include <functional>
#include <string>

#include "audio/music/music_torch_api.hpp"
#include "tensor/device.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

//! The component name a checkpoint's tensor is kept under.
using CheckpointRename = std::function<std::string(const std::string& name)>;

//! Reads every tensor of the file at `path` into `weights` in the file's order, each under
//! `rename(name)` (its own name when `rename` is empty; a name given twice keeps the later
//! tensor). A failure to open, map or parse the file reads "path: {quoted path} {cause}"; a
//! tensor the map cannot convert fails with the map's own text. Only the CPU is served.
//! Blocking: run it on the blocking pool.
std::expected<void, tensor::TensorError> read_checkpoint_weights(const std::string& path,
                                                                 const tensor::Device& device,
                                                                 TorchWeightMap& weights,
                                                                 const CheckpointRename& rename);

}  // namespace vornek::audio::music
