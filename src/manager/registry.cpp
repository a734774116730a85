#include "manager/registry.hpp"

#include <fmt/format.h>

namespace vornek::manager {

llm::LlmError not_registered(const std::string& id) {
  return llm::LlmError::invalid_input(fmt::format("model '{}' is not registered", id));
}

}  // namespace vornek::manager
