#pragma once
// The member callbacks of the first block of `ModelManager`. Every asynchronous one converts its
// arguments on the JavaScript thread (a failure is thrown and no promise is made), keeps `this`
// (and the object arguments whose native values it borrows) until its promise settles, and runs
// its body on the task runtime. Failures of the manager reject with a plain GenericFailure whose
// message is the failure's display text; `complete` and the opening of `stream` reject with the
// error class of the failure's kind instead.

#include "napi/error.hpp"

namespace vornek::llm {
class LlmError;
}

namespace vornek::node::manager_area {

//! A manager failure as the loading and accounting members reject: its display text alone.
napi::Error manager_failure(const llm::LlmError& error);

// The constructor and `pools` (model_manager.cpp).
napi::Result<napi_value> js_manager_constructor(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_pools(napi_env env, napi_callback_info info);

// The registry, loading and accounting (manager_members.cpp).
napi::Result<napi_value> js_manager_register(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_get(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_status(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_is_loaded(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_used_bytes(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_available_bytes(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_complete(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_stream(napi_env env, napi_callback_info info);

// The place of `load`, `ensureLoaded` and `unload` in the block, which each environment fills
// with the JavaScript driver (load_driver.hpp); never called (model_manager.cpp).
napi::Result<napi_value> js_manager_driven(napi_env env, napi_callback_info info);

// Models whose life cycle JavaScript implements (lifecycle_model.cpp).
napi::Result<napi_value> js_manager_register_local_model(napi_env env, napi_callback_info info);

// LoRA adapters (adapter_members.cpp).
napi::Result<napi_value> js_manager_load_adapter(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_unload_adapter(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_manager_list_adapters(napi_env env, napi_callback_info info);

}  // namespace vornek::node::manager_area
