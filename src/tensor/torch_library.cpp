/*
 * Finds vornek_torch.so next to the binary that holds this code, opens it and turns loader
 * failures into a TensorError that names the path. torch_library is the cached entry point: it
 * passes the default path to open_torch_library, which checks the entry record before calling its
 * `open`.
 */
#include "tensor/torch_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>

namespace vornek::tensor {

namespace {

TensorError load_fault(const std::string& path, std::string_view what) {
  return TensorError::library(fmt::format("cannot load the libtorch library {}: {}", path, what));
}

std::string dl_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

}  // namespace

std::string default_torch_library_path() {
  Dl_info info{};
  // Looking up this function's own address yields the object that contains it, whichever process
  // loaded that object.
  if (::dladdr(reinterpret_cast<void*>(&default_torch_library_path), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "vornek_torch.so";
  }
  // The main executable's name is the one it was started by, which may be relative.
  char* resolved = ::realpath(info.dli_fname, nullptr);
  const std::string self = resolved != nullptr ? resolved : info.dli_fname;
  std::free(resolved);
  // Keeps the slash: "/opt/app/addon.node" gives "/opt/app/vornek_torch.so".
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "vornek_torch.so"
                                    : self.substr(0, slash + 1) + "vornek_torch.so";
}

std::expected<const void*, std::string> torch_library_symbol(const std::string& path,
                                                             const char* symbol) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(dl_text());
  ::dlerror();
  // The loader's error state is cleared first, so the text read after a failed lookup belongs to
  // this lookup.
  const void* found = ::dlsym(handle, symbol);
  if (found == nullptr) return std::unexpected(dl_text());
  return found;
}

std::expected<TorchApi*, TensorError> open_torch_library(const std::string& path) {
  auto entry =
      torch_library_entry<VornekTorchEntry>(path, "vornek_torch_entry", k_torch_api_version);
  if (!entry) return std::unexpected(load_fault(path, entry.error()));
  TorchApi* api = (*entry)->open();
  if (api == nullptr) return std::unexpected(load_fault(path, "the library failed to start"));
  return api;
}

std::expected<TorchApi*, TensorError> torch_library() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::expected<TorchApi*, TensorError> opened =
      open_torch_library(default_torch_library_path());
  return opened;
}

}  // namespace vornek::tensor
