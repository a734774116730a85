#pragma once
// LlamaCppOptions: how a llama.cpp provider is configured, and the checks made when it is built.

#include <cstdint>
#include <expected>
#include <optional>

#include "llm/llamacpp/llamacpp_error.hpp"
#include "llm/local_backend_options.hpp"

namespace vornek::llm::llamacpp {

struct LlamaCppOptions {
  LocalBackendOptions base;
  //! Model layers offloaded to a GPU; absent leaves llama.cpp's default.
  std::optional<std::uint32_t> n_gpu_layers;

  //! The construction checks: a given but empty model id, then a given but empty device.
  std::expected<void, LlamaCppError> validate() const;
};

}  // namespace vornek::llm::llamacpp
