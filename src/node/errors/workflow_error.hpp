#pragma once
// Engine workflow errors as binding errors.

#include "napi/error.hpp"

namespace vornek::core {
class WorkflowError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's message as reason (no error class, no extra properties).
napi::Error workflow_error_to_napi(const core::WorkflowError& error);

}  // namespace vornek::node::errors
