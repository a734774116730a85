#pragma once
// An array of `Model` objects, as `withFallback`, `FallbackModel` and their kin read it.

#include <vector>

#include "napi/error.hpp"
#include "node/providers/model.hpp"

namespace vornek::node::providers {

//! The native values of the array's elements, in order; valid only during the current call
//! (take shared references to what you keep). Fails with "Failed to get Array length", "Failed
//! to get element with index `{i}`" or "Failed to recover `JsModel` type from napi value".
napi::Result<std::vector<const JsModel*>> read_model_list(napi_env env, napi_value value);

}  // namespace vornek::node::providers
