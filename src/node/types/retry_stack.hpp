#pragma once
// Retry stacks in JavaScript: a plain object with up to four scoped retry settings (`provider`,
// `pipeline`, `workflow`, `step`), made by `newRetryStack` and resolved by `resolveRetryStack`.

#include "llm/retry.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! Reads a JsRetryStack: each present key (null included) must be a retry-settings object; a bad
//! one fails with its reader's error followed by " on JsRetryStack.<key>". Absent keys leave
//! their scope empty.
napi::Result<llm::RetryStack> read_retry_stack(napi_env env, napi_value value);

//! `newRetryStack()`: a new empty object.
napi_value js_new_retry_stack(napi_env env, napi_callback_info info) noexcept;
//! `resolveRetryStack(stack, callConfig?)`: the settings that apply, as a JsRetryConfig object
//! with all five keys; `callConfig` (undefined or null for none) wins over every scope.
napi_value js_resolve_retry_stack(napi_env env, napi_callback_info info) noexcept;

}  // namespace vornek::node::types
