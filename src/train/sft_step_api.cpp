/*
 * Finds the training step's interface inside the libtorch library at run time: the library is
 * opened, its step entry looked up and the version compared before the entry's `open` is called.
 * The outcome for the default path is kept for the rest of the process.
 */
#include "train/sft_step_api.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "tensor/torch_library.hpp"

namespace vornek::train {

namespace {

tensor::TensorError load_fault(const std::string& path, std::string_view what) {
  return tensor::TensorError::library(
      fmt::format("cannot load the training step of the libtorch library {}: {}", path, what));
}

// dlerror answers null when no error is pending, and a std::string must not be built from null.
std::string dl_text(const char* otherwise) {
  const char* text = ::dlerror();
  return text != nullptr ? text : otherwise;
}

}  // namespace

std::expected<SftStepApi*, tensor::TensorError> open_sft_step_api(const std::string& path) {
  // Opening the library first sets torch's threads; the second dlopen finds it loaded.
  auto torch = tensor::open_torch_library(path);
  if (!torch) return std::unexpected(std::move(torch.error()));
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(load_fault(path, dl_text("unknown loader error")));
  ::dlerror();
  // The pending loader message has just been cleared, so a failed lookup reports its own text.
  auto* entry =
      static_cast<const VornekTorchStepEntry*>(::dlsym(handle, "vornek_torch_step_entry"));
  if (entry == nullptr) return std::unexpected(load_fault(path, dl_text("no step entry")));
  if (entry->api_version != k_sft_step_api_version) {
    return std::unexpected(
        load_fault(path, fmt::format("interface version {}, this module needs {}",
                                     entry->api_version, k_sft_step_api_version)));
  }
  return entry->open();
}

std::expected<SftStepApi*, tensor::TensorError> sft_step_api() {
  // Initialised once, even with concurrent callers; a failure is kept too and not retried.
  static const std::expected<SftStepApi*, tensor::TensorError> opened =
      open_sft_step_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::train
