#pragma once
// Model errors as binding errors: each variant becomes its JavaScript error class, and the
// provider variants carry their details as properties.

#include "napi/error.hpp"

namespace vornek::llm {
class LlmError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's message as reason and the variant's class: AuthError,
//! RateLimitError, TimeoutError, ProviderError (with provider, status, endpoint, requestId,
//! detail and retryAfterMs, each only when known), ValidationError, ContentPolicyError,
//! UnsupportedError, else VornekError. No other properties: the rate limit's delay is only in
//! the message. An error with earlier errors (LlmError::cause) gets them as its JavaScript
//! `cause` chain, each converted the same way.
napi::Error llm_error_to_napi(const llm::LlmError& error);

}  // namespace vornek::node::errors
