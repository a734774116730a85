#pragma once
// `ModelManager.loadFromHf(id, repo, options?)`: the member that has the manager's Hub loader
// (manager/load_from_hf.hpp) inspect a repository. Its arguments are read on the JavaScript
// thread, and a failure there is thrown with no promise made: `id` and `repo` as strings, then
// `options` (undefined or null: none) as a JsHfLoadOptions, property by property, the first
// failure ending the reading with " on JsHfLoadOptions.{property}" after its text. The body runs
// on the task runtime: the pool label is parsed (its refusal rejects unchanged), then the loader
// runs, whose failure rejects with a plain GenericFailure holding its display text. Success would
// resolve with the back-end's name; in this build every inspection ends in a refusal.
//
// The class registers the member as
//   .method("loadFromHf", napi::js_callback<js_manager_load_from_hf<JsModelManager, parse>>)
// with its own native type and pool-label parser.

#include <expected>
#include <string_view>
#include <utility>

#include "manager/pool.hpp"
#include "napi/callback.hpp"
#include "napi/error.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::manager_area {

//! A pool label ("cpu", "gpu", "gpu:N") read as a pool, or the binding error that refuses it.
using PoolLabelParser = napi::Result<manager::Pool> (*)(std::string_view label);

//! Everything after the receiver: reads the three arguments and starts the body; answers the
//! promise.
napi::Result<napi_value> load_from_hf_after_receiver(napi_env env, const napi::CallInfo<3>& call,
                                                     PoolLabelParser parse_pool);

//! The member callback: the receiver must be a `Manager` (its native value is not needed: the
//! loader keeps no state), then load_from_hf_after_receiver.
template <class Manager, PoolLabelParser ParsePool>
napi::Result<napi_value> js_manager_load_from_hf(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<Manager>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return load_from_hf_after_receiver(env, *call, ParsePool);
}

}  // namespace vornek::node::manager_area
