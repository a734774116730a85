/*
 * Tells JavaScript which step ids have a builder in the process-wide registry. The exported
 * functions and the class members go through the same helpers, so `lookupStepBuilder` agrees with
 * `has`, and `registeredStepIds` with `stepIds`. Instances carry no state, so one from the
 * constructor answers like one from `global`.
 */
#include "node/core/step_registry.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/try.hpp"
#include "core/step_registry.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;

// Asked for again at each use and not cached in an instance, so a builder registered later shows
// up in objects made earlier.
core::StepDeserializerRegistry& registry() {
  return core::StepDeserializerRegistry::global();
}

// The lookup runs the builder, as a peer's request would; only whether there was one counts.
bool has_builder(const std::string& step_id) {
  // What the builder made is a temporary that is dropped at the end of this statement, so each
  // question costs a full build.
  return registry().get(step_id).has_value();
}

std::vector<std::string> step_ids() {
  auto ids = registry().step_ids();
  // Copies the ids into strings of their own, in the order the registry gave them.
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::uint32_t clamped_len() {
  // A count beyond 32 bits shows as 4294967295 instead of wrapping round to a small number.
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(registry().len(), std::numeric_limits<std::uint32_t>::max()));
}

Result<napi_value> lookup_step_builder(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(step_id, napi::from_napi<std::string>(env, call->args[0]));
  return napi::to_napi(env, has_builder(*step_id));
}

// JavaScript cannot add a builder: the id is read (a non-string still fails) and declined.
Result<napi_value> register_step_builder(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(step_id, napi::from_napi<std::string>(env, call->args[0]));
  // False is the answer even for an id that already has a builder, so it says nothing about
  // whether one exists.
  return napi::to_napi(env, false);
}

Result<napi_value> registered_step_ids(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  return napi::to_napi(env, step_ids());
}

Result<napi_value> js_global(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  return napi::factory_instance(*call, JsStepDeserializerRegistry{}, "global");
}

// Members unwrap `this` before they read their argument.
Result<napi_value> js_has(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // `self` is not read afterwards; the unwrap is there for its check. A `this` of another class
  // fails here, and does so before a bad argument is reported.
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsStepDeserializerRegistry>(env, call->this_value));
  VORNEK_TRY_VALUE(step_id, napi::from_napi<std::string>(env, call->args[0]));
  return napi::to_napi(env, has_builder(*step_id));
}

// The instance goes unnamed because it holds nothing to read; the parameter is there to fit the
// shape `member_callback` takes.
Result<napi_value> len(napi_env env, const JsStepDeserializerRegistry&) {
  return napi::to_napi(env, clamped_len());
}

Result<napi_value> is_empty(napi_env env, const JsStepDeserializerRegistry&) {
  return napi::to_napi(env, registry().is_empty());
}

Result<napi_value> ids(napi_env env, const JsStepDeserializerRegistry&) {
  return napi::to_napi(env, step_ids());
}

}  // namespace

// The function it wraps is local to this file, so the wrapping happens here and other files get a
// plain callback to export.
napi_value js_lookup_step_builder(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<lookup_step_builder>(env, info);
}
napi_value js_register_step_builder(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<register_step_builder>(env, info);
}
napi_value js_registered_step_ids(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<registered_step_ids>(env, info);
}

void commit_step_deserializer_registry_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsStepDeserializerRegistry;
  // `has` takes an argument and so reads the call itself through `js_callback`; the members
  // without arguments leave unwrapping `this` to `member_callback`.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .constructor(js_callback<types::empty_constructor<T>>)
      .static_method("global", js_callback<js_global>)
      .method("has", js_callback<js_has>)
      .method("isEmpty", member_callback<T, is_empty>)
      .method("len", member_callback<T, len>)
      .method("stepIds", member_callback<T, ids>)
      .commit();
}

}  // namespace vornek::node::workflow_state
