#pragma once
// Opening the libtorch library. libtorch pulls in hundreds of shared objects and some 200 MB on
// load, which a module that never uses it should not pay on `require`: the addon opens
// vornek_torch.so (installed beside it) with dlopen only when a libtorch-backed class is first
// used, and keeps it open for the life of the process (libtorch cannot be unloaded cleanly).

#include <expected>
#include <string>

#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::tensor {

//! vornek_torch.so in the directory of the shared object or executable that holds this code.
std::string default_torch_library_path();

//! Opens the library at `path` (RTLD_NOW | RTLD_LOCAL), resolves `vornek_torch_entry`, checks
//! its interface version and opens it. Fails naming the path and dlerror's text.
std::expected<TorchApi*, TensorError> open_torch_library(const std::string& path);

//! The library at the default path, opened on the first call; later calls give the first
//! call's result, failure included.
std::expected<TorchApi*, TensorError> torch_library();

}  // namespace vornek::tensor
