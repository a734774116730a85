/*
 * Rejects a model id or device that is present but empty, reporting only the first failure; an
 * absent one passes, so both remain optional.
 */
#include "llm/llamacpp/llamacpp_options.hpp"

namespace vornek::llm::llamacpp {

std::expected<void, LlamaCppError> LlamaCppOptions::validate() const {
  if (base.model_id && base.model_id->empty()) {
    return std::unexpected(
        LlamaCppError::invalid_options("model_id must not be empty when specified"));
  }
  if (base.device && base.device->empty()) {
    return std::unexpected(
        LlamaCppError::invalid_options("device must not be empty when specified"));
  }
  return {};
}

}  // namespace vornek::llm::llamacpp
