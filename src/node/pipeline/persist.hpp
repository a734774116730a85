#pragma once
// Persist hooks over JavaScript functions. After each finished stage the stage loop calls the
// pipeline's hooks and waits for each: the snapshot-object hook's function receives a new
// `PipelineSnapshot`, the JSON hook's function the snapshot's compact JSON text. The function
// must return a promise; its rejection, a throw, or a value without a usable `then` is a
// PersistFailed error, which the stage loop logs before it goes on. The functions are weak:
// a stored hook never keeps Node running.

#include <memory>

#include "napi/error.hpp"
#include "pipeline/pipeline.hpp"

namespace vornek::node::pipeline_area {

//! The snapshot-object hook over `function` (JavaScript thread); fails as threadsafe functions
//! do for a value that is not a function.
napi::Result<std::shared_ptr<const pipeline::PersistFn>> make_persist_hook(napi_env env,
                                                                           napi_value function);

//! The JSON-text hook over `function`; as make_persist_hook.
napi::Result<std::shared_ptr<const pipeline::PersistJsonFn>> make_persist_json_hook(
    napi_env env, napi_value function);

}  // namespace vornek::node::pipeline_area
