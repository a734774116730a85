#include "train/train_torch_api.hpp"

#include <dlfcn.h>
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
  // Opening the library first sets torch's threads; the second dlopen finds it loaded.
  auto torch = tensor::open_torch_library(path);
  if (!torch) return std::unexpected(std::move(torch.error()));
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(load_fault(path, text != nullptr ? text : "unknown loader error"));
  }
  ::dlerror();
  auto* entry =
      static_cast<const VornekTorchTrainEntry*>(::dlsym(handle, "vornek_torch_train_entry"));
  if (entry == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(load_fault(path, text != nullptr ? text : "no training entry"));
  }
  if (entry->api_version != k_train_torch_api_version) {
    return std::unexpected(
        load_fault(path, fmt::format("interface version {}, this module needs {}",
                                     entry->api_version, k_train_torch_api_version)));
  }
  return entry->open();
}

std::expected<TrainTorchApi*, tensor::TensorError> train_torch_api() {
  static const std::expected<TrainTorchApi*, tensor::TensorError> opened =
      open_train_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::train
