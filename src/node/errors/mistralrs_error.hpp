#pragma once
// mistral.rs back-end errors as binding errors: each kind becomes its JavaScript class under
// MistralRsError (which extends ProviderError).

#include "napi/error.hpp"

namespace vornek::llm::mistralrs {
class MistralRsError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's message and the kind's class: MistralRsInvalidOptionsError,
//! MistralRsInitError, MistralRsInferenceError, MistralRsEngineNotAvailableError or
//! MistralRsAdapterFailedError. No properties of its own.
napi::Error mistralrs_error_to_napi(const llm::mistralrs::MistralRsError& error);

}  // namespace vornek::node::errors
