/*
 * Resolves the libtorch library's training entry point, afresh for a given path or through one
 * cached result for the default.
 */
#include "train/train_torch_api.hpp"

#include "tensor/torch_library.hpp"

namespace vornek::train {

std::expected<TrainTorchApi*, tensor::TensorError> open_train_torch_api(const std::string& path) {
  return tensor::open_torch_part<VornekTorchTrainEntry, TrainTorchApi>(
      path, "vornek_torch_train_entry", k_train_torch_api_version, "training");
}

std::expected<TrainTorchApi*, tensor::TensorError> train_torch_api() {
  // Initialised once, with concurrent first callers waiting; a failed open is kept too, so later
  // calls return that error without retrying.
  static const std::expected<TrainTorchApi*, tensor::TensorError> opened =
      open_train_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::train
