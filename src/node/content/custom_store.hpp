#pragma once
// `ContentStore.custom`: a content store whose operations call JavaScript callbacks (`put`,
// `resolve`, `fetchBytes`, and optionally `fetchStream` and `delete`), each through a
// threadsafe function, awaiting the promise the callback returns.

#include "napi/error.hpp"

namespace vornek::node::content_area {

//! The static method `ContentStore.custom(options)`.
napi::Result<napi_value> content_store_custom(napi_env env, napi_callback_info info);

}  // namespace vornek::node::content_area
