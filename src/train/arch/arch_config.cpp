// The choice of the architecture, with the trainer's texts.

#include "train/arch/arch_config.hpp"

#include <string>
#include <utility>

namespace vornek::train {

std::expected<llm::ModelArchConfig, TrainError> parse_arch_config(std::string_view model_type,
                                                                  std::string_view bytes) {
  const std::optional<llm::ModelArch> arch = llm::arch_of_model_type(model_type);
  // The type is settled before the bytes are parsed, so an unsupported type is the error reported
  // even when the configuration is malformed as well.
  if (!arch) {
    return std::unexpected(TrainError::model_load(
        "unsupported model_type '" + std::string(model_type) + "' (wired: qwen2, llama, mistral)"));
  }
  auto config = llm::read_arch_config(*arch, bytes, llm::ConfigDialect::Training);
  if (!config) return std::unexpected(TrainError::model_load(std::move(config.error())));
  // Moves the configuration out of the local result, which is about to be destroyed, instead of
  // copying it.
  return std::move(*config);
}

}  // namespace vornek::train
