#include "node/errors/prompt_error.hpp"

#include <array>
#include <string_view>

#include "prompts/prompt_error.hpp"

namespace vornek::node::errors {

namespace {

// The class of each kind, in the kinds' order.
constexpr std::array<std::string_view, 7> kPromptErrorClasses = {
    "PromptMissingVariableError",  // MissingVariable
    "PromptNotFoundError",         // NotFound
    "PromptVersionNotFoundError",  // VersionNotFound
    "PromptIoError",               // Io
    "PromptYamlError",             // Yaml
    "PromptJsonError",             // Json
    "PromptValidationError",       // Validation
};
static_assert(static_cast<std::size_t>(prompts::PromptError::Kind::Validation) + 1 ==
              kPromptErrorClasses.size());

}  // namespace

napi::Error prompt_error_to_napi(const prompts::PromptError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kPromptErrorClasses[static_cast<std::size_t>(error.kind())];
  return out;
}

}  // namespace vornek::node::errors
