#pragma once
// MistralRsOptions: how a mistral.rs provider is configured. Only the model id is checked (it
// must be given and not empty); the rest is kept as given, for an engine this build does not
// have.

#include <cstddef>
#include <optional>
#include <string>

#include "llm/local_backend_options.hpp"

namespace vornek::llm::mistralrs {

struct MistralRsOptions {
  //! model_id, tokenizer_repo (accepted, ignored with a warning), device, quantization,
  //! cache_dir, context_length; the initial adapters stay empty.
  LocalBackendOptions base;
  std::optional<std::size_t> max_batch_size = {};  //!< the largest batch of sequences
  std::optional<std::string> chat_template = {};   //!< replaces the model's own template
};

}  // namespace vornek::llm::mistralrs
