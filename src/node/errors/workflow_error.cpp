/*
 * Flattens a workflow error to its message, so JavaScript can tell such failures apart only by
 * their text.
 */
#include "node/errors/workflow_error.hpp"

#include "core/workflow_error.hpp"

namespace vornek::node::errors {

napi::Error workflow_error_to_napi(const core::WorkflowError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

}  // namespace vornek::node::errors
