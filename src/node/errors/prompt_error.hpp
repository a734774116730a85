#pragma once
// Prompt errors as binding errors: each kind becomes its JavaScript class under PromptError.

#include "napi/error.hpp"

namespace vornek::prompts {
class PromptError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's message and the kind's class: PromptMissingVariableError,
//! PromptNotFoundError, PromptVersionNotFoundError, PromptIoError, PromptYamlError,
//! PromptJsonError or PromptValidationError.
napi::Error prompt_error_to_napi(const prompts::PromptError& error);

}  // namespace vornek::node::errors
