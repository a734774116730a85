#pragma once
// Opening the libtorch library. libtorch pulls in hundreds of shared objects and some 200 MB on
// load, which a module that never uses it should not pay on `require`: the addon opens
// vornek_torch.so (installed beside it) with dlopen only when a libtorch-backed class is first
// used, and keeps it open for the life of the process (libtorch cannot be unloaded cleanly).

#include <cstdint>
#include <expected>
#include <string>

#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::tensor {

//! vornek_torch.so in the directory of the shared object or executable that holds this code.
std::string default_torch_library_path();

//! Opens the library at `path` (RTLD_NOW | RTLD_LOCAL; a library already open is found, not
//! loaded again) and resolves its exported `symbol`. Failure: dlerror's text.
std::expected<const void*, std::string> torch_library_symbol(const std::string& path,
                                                             const char* symbol);

//! The entry record `symbol` of the library at `path` (a struct whose first member is its
//! `std::uint32_t api_version`), when its version is `version`. Failure: dlerror's text, or the
//! two versions.
template <class Entry>
std::expected<const Entry*, std::string> torch_library_entry(const std::string& path,
                                                             const char* symbol,
                                                             std::uint32_t version) {
  auto found = torch_library_symbol(path, symbol);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto* entry = static_cast<const Entry*>(*found);
  if (entry->api_version != version) {
    return std::unexpected("interface version " + std::to_string(entry->api_version) +
                           ", this module needs " + std::to_string(version));
  }
  return entry;
}

//! Opens the library at `path` (RTLD_NOW | RTLD_LOCAL), resolves `vornek_torch_entry`, checks
//! its interface version and opens it. Fails naming the path and dlerror's text.
std::expected<TorchApi*, TensorError> open_torch_library(const std::string& path);

//! The interface of a part of the library at `path` (training, music) whose entry record is
//! `symbol` with an `open` member: the library is opened first (that sets torch's threads), then
//! the part's entry is checked and opened. Fails with the library's failure, or naming the part,
//! the path and the cause.
template <class Entry, class Api>
std::expected<Api*, TensorError> open_torch_part(const std::string& path, const char* symbol,
                                                 std::uint32_t version, const char* part) {
  auto torch = open_torch_library(path);
  if (!torch) return std::unexpected(std::move(torch.error()));
  auto entry = torch_library_entry<Entry>(path, symbol, version);
  if (!entry) {
    return std::unexpected(TensorError::library("cannot load the " + std::string(part) +
                                                " part of the libtorch library " + path + ": " +
                                                entry.error()));
  }
  return (*entry)->open();
}

//! The library at the default path, opened on the first call; later calls give the first
//! call's result, failure included.
std::expected<TorchApi*, TensorError> torch_library();

}  // namespace vornek::tensor
