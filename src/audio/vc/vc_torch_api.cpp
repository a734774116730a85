/*
 * Ties the shared library opener to the voice-conversion entry symbol and interface version, and
 * keeps the default library's result.
 */
#include "audio/vc/vc_torch_api.hpp"

#include "tensor/torch_library.hpp"

namespace vornek::audio::vc {

std::expected<VcTorchApi*, tensor::TensorError> open_vc_torch_api(const std::string& path) {
  return tensor::open_torch_part<VornekTorchVcEntry, VcTorchApi>(
      path, "vornek_torch_vc_entry", k_vc_torch_api_version, "voice-conversion");
}

std::expected<VcTorchApi*, tensor::TensorError> vc_torch_api() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one
  // opening.
  static const std::expected<VcTorchApi*, tensor::TensorError> opened =
      open_vc_torch_api(tensor::default_torch_library_path());
  return opened;
}

}  // namespace vornek::audio::vc
