#pragma once
// BackendKind: the in-process engines a model from the Hub can be loaded into. The choice decides
// which of a repository's weight files are measured for the model's memory estimate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornek::manager {

enum class BackendKind : std::uint8_t {
  Mistralrs,  //!< safetensors weights, else a GGUF file
  Candle,     //!< the same files as Mistralrs
  Llamacpp,   //!< one GGUF file
};

inline constexpr std::array<std::string_view, 3> kBackendKindNames = {"mistralrs", "candle",
                                                                      "llamacpp"};

//! "mistralrs", "candle" or "llamacpp".
constexpr std::string_view backend_kind_name(BackendKind kind) noexcept {
  return kBackendKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace vornek::manager
