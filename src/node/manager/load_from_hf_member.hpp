#pragma once
// `ModelManager.loadFromHf(id, repo, options?)`: the member that has the manager's Hub loader
// (manager/load_from_hf.hpp) inspect a repository. Its arguments are read on the JavaScript
// thread, and a failure there is thrown with no promise made: `id` and `repo` as strings, then
// `options` (undefined or null: none) as a JsHfLoadOptions, property by property, the first
// failure ending the reading with " on JsHfLoadOptions.{property}" after its text. The body runs
// on the task runtime: the pool label is parsed (its refusal rejects unchanged), then the loader
// runs, whose failure rejects with a plain GenericFailure holding its display text. Success would
// resolve with the back-end's name; in this build every inspection ends in a refusal.

#include <node_api.h>

#include "napi/error.hpp"

namespace vornek::node::manager_area {

//! The member callback: the receiver must be a `ModelManager` (its native value is not needed:
//! the loader keeps no state).
napi::Result<napi_value> js_manager_load_from_hf(napi_env env, napi_callback_info info);

}  // namespace vornek::node::manager_area
