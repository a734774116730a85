/*
 * Fills the caller's weight map from a checkpoint: path and device are checked before the file is
 * opened, then each entry is viewed in place, renamed and inserted. The first failure ends the
 * read, and nothing here takes back the tensors inserted before it, so after an error the map may
 * be partly filled. Failures of the file are reworded to carry its path, while an insertion
 * failure passes through unchanged.
 */
#include "audio/music/checkpoint_weights.hpp"

#include <utility>

#include "common/blocking_file.hpp"
#include "common/debug_quote.hpp"
#include "tensor/safetensors_file.hpp"

namespace vornek::audio::music {

namespace {

// Keeps the kind of the cause while replacing its text. Library leaves the switch for the final
// return, which also serves a value outside the enumerators.
tensor::TensorError checkpoint_error(tensor::TensorError::Kind kind, std::string text) {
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
tensor::TensorError checkpoint_file_error(const std::string& path,
                                          const tensor::TensorError& cause) {
  std::string text = cause.message();
  const std::string own = "safetensors file " + path + ": ";
  // Only an exact match is cut: for path a.st, "safetensors file a.st: bad header" leaves "bad
  // header", and a text without that start is kept whole.
  if (text.starts_with(own)) text.erase(0, own.size());
  return checkpoint_error(cause.kind(), "path: " + common::debug_quote(path) + " " + text);
}

}  // namespace

std::expected<void, tensor::TensorError> read_checkpoint_weights(const std::string& path,
                                                                 const tensor::Device& device,
                                                                 TorchWeightMap& weights,
                                                                 const CheckpointRename& rename) {
  // The system would be given the path cut short at the NUL, and read another file.
  if (common::path_has_nul(path)) {
    return std::unexpected(
        checkpoint_file_error(path, tensor::TensorError::io(common::nul_in_path_error().text)));
  }
  if (device.kind != tensor::Device::Kind::Cpu) {
    return std::unexpected(tensor::TensorError::unsupported(
        "device " + device.name() + " is not available: this build computes on the CPU only"));
  }
  auto file = tensor::SafetensorsFile::open(path);
  if (!file) return std::unexpected(checkpoint_file_error(path, file.error()));
  for (const tensor::SafetensorsEntry& entry : file->tensors()) {
    // The bytes belong to the open file, so the view must not outlive `file`.
    const tensor::WeightView view{entry.dtype, entry.shape, file->bytes(entry)};
    // Calling an empty std::function would throw, hence the test.
    const std::string name = rename ? rename(entry.name) : entry.name;
    if (auto inserted = weights.insert(name, view); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return {};
}

}  // namespace vornek::audio::music
