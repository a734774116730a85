#pragma once
// Retry settings given from JavaScript (`JsRetryConfig` objects).

#include <optional>

#include "llm/retry.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! A JsRetryConfig object (every key optional, absent keys 0, 0, 0, true, true). null and
//! undefined are no object here: reading their first key fails, and JavaScript's own TypeError,
//! left pending by the property read, is what the caller throws.
napi::Result<llm::RetryConfig> read_retry_config_object(napi_env env, napi_value value);

//! A new JsRetryConfig object with all five keys, the delays as numbers.
napi::Result<napi_value> retry_config_to_js(napi_env env, const llm::RetryConfig& config);

//! A step's or workflow's retry argument: undefined or null is no retry policy; an object is read
//! as JsRetryConfig (maxRetries u32, initialDelayMs f64, maxDelayMs f64, honorRetryAfter bool,
//! jitter bool, all optional) with absent keys 0, 0, 0, true, true. Delays are truncated toward
//! zero; negative and NaN read as 0, values beyond the 64-bit range as its largest value.
napi::Result<std::optional<llm::RetryConfig>> read_step_retry_config(napi_env env,
                                                                     napi_value value);

//! The retry argument of members whose absent argument means the default policy (3 retries,
//! 1000 ms, 30000 ms, true, true): undefined or null gives that default, an object is read as
//! read_step_retry_config reads it.
napi::Result<llm::RetryConfig> read_retry_config_or_default(napi_env env, napi_value value);

}  // namespace vornek::node::types
