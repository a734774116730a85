#include "train/train_torch_api.hpp"

#include <fmt/format.h>

#include "tensor/torch_library.hpp"

namespace vornek::train {

namespace {

tensor::TensorError load_fault(const std::string& path, std::string_view what) {
  return tensor::TensorError::library(
      fmt::format("cannot load the training part of the libtorch library {}: {}", path, what));
}

}  // namespace

std::expected<TrainTorchApi*, tensor::TensorError> open_train_torch_api(const std::string& path) {
  // Opening the library first sets torch's threads; the entry is then found in it, loaded.
  auto torch = tensor::open_torch_library(path);
  if (!torch) return std::unexpected(std::move(torch.error()));
  auto entry = tensor::torch_library_entry<VornekTorchTrainEntry>(path, "vornek_torch_train_entry",
                                                                  k_train_torch_api_version);
  if (!entry) return std::unexpected(load_fault(path, entry.error()));
  return (*entry)->open();
}

std::expected<TrainTorchApi*, tensor::TensorError> train_torch_api() {
  static const std::expected<TrainTorchApi*, tensor::TensorError> opened =
      open_train_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::train
