#pragma once
// How pipeline errors and the pipeline classes' own failures reach JavaScript: a plain `Error`
// whose message is the error's sentence and whose `code` is "GenericFailure", without a class
// of the error hierarchy.

#include <string>

#include "napi/error.hpp"
#include "pipeline/error.hpp"

namespace vornek::node::pipeline_area {

//! The binding error of `error`: status GenericFailure, the error's message as reason.
inline napi::Error pipeline_error_to_napi(const pipeline::PipelineError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

//! A failure of this area with a fixed text (the "already consumed" errors).
inline napi::Error generic_failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

}  // namespace vornek::node::pipeline_area
