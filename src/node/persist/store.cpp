/*
 * Supplies default methods whose promises reject until a subclass replaces them. Each method
 * checks its receiver and arguments first, and a failure there returns before any coroutine
 * starts. Otherwise it hands `base_must_override` to `execute_future`, which carries the rejection
 * to the script. The constructor wraps an empty native value around each new object, and the
 * methods look for that type on their receiver.
 */
#include "node/persist/store.hpp"

#include <asio/awaitable.hpp>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/primitives.hpp"
#include "node/persist/checkpoint.hpp"

namespace vornek::node::persist_area {
namespace {

using napi::Result;

// The default of every method: a rejection naming what the subclass must override.
runtime::Awaitable<Result<napi::Undefined>> base_must_override(std::string_view method) {
  // For `load` the message reads "subclass must override load()". The view is kept in the
  // coroutine without a copy, so callers must pass text that outlives it; the ones here pass
  // literals.
  co_return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                        "subclass must override " + std::string(method) + "()"));
}

Result<napi_value> base_js_constructor(napi_env env, napi_callback_info info) {
  // A construction started from native code leaves before the wrap, so this constructor attaches
  // nothing to that object.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  // In a subclass this runs through `super()`, and `this_value` is the subclass instance.
  auto wrapped = napi::wrap_constructed(env, call->this_value, JsCheckpointStore{});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

Result<napi_value> base_js_save(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsCheckpointStore, 1>(env, info)));
  // Unwrapped only as a check that the argument is a `WorkflowCheckpoint`; the record itself is
  // not used.
  VORNEK_TRY_VALUE(checkpoint, napi::unwrap<JsWorkflowCheckpoint>(env, member->call.args[0]));
  (void)checkpoint;
  return napi::execute_future<napi::Undefined>(env, base_must_override("save"),
                                               std::move(member->keep));
}

Result<napi_value> base_js_load(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsCheckpointStore, 1>(env, info)));
  // Any string will do: the run id is not read.
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  (void)id;
  return napi::execute_future<napi::Undefined>(env, base_must_override("load"),
                                               std::move(member->keep));
}

Result<napi_value> base_js_list(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsCheckpointStore, 0>(env, info)));
  // `Undefined` only names a result type here, since the coroutine has no path that produces a
  // value.
  return napi::execute_future<napi::Undefined>(env, base_must_override("list"),
                                               std::move(member->keep));
}

Result<napi_value> base_js_delete(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsCheckpointStore, 1>(env, info)));
  // As in `load`, the argument must convert to a string but need not be a well-formed run id.
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  (void)id;
  return napi::execute_future<napi::Undefined>(env, base_must_override("delete"),
                                               std::move(member->keep));
}

}  // namespace

void commit_checkpoint_store_members() {
  using napi::js_callback;
  // This block registers a constructor, which a JavaScript subclass needs for `super()`; instances
  // of the native stores come from static factories instead.
  napi::ClassBlock(napi::class_id_of<JsCheckpointStore>(), JsCheckpointStore::kJsName)
      .constructor(js_callback<base_js_constructor>)
      .method("delete", js_callback<base_js_delete>)
      .method("list", js_callback<base_js_list>)
      .method("load", js_callback<base_js_load>)
      .method("save", js_callback<base_js_save>)
      .commit();
}

}  // namespace vornek::node::persist_area
