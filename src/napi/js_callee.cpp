/*
 * Makes a JavaScript function callable from native threads. Creation pairs a weak threadsafe
 * function, the queue for calls from elsewhere, with a reference used for direct calls. A call
 * first tries the direct way, which needs the owner's JavaScript thread to be running its host
 * loop just now, and otherwise goes through the queue. Both ways end in the same kind of callback,
 * which gets the data.
 */
#include "napi/js_callee.hpp"

#include "napi/env_state.hpp"
#include "napi/host_loop.hpp"
#include "napi/threadsafe_function_handle.hpp"

namespace vornek::napi {

Result<std::shared_ptr<const JsCallee>> JsCallee::create(napi_env env, napi_value function,
                                                         CallJs call_js) {
  napi_value resource = nullptr;
  napi_status status = sys::napi_create_string_utf8(env, "vornek_threadsafe_function",
                                                    NAPI_AUTO_LENGTH, &resource);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Create string utf8 in ThreadsafeFunction::create failed"));
  }
  auto [handle, created] = ThreadsafeFunctionHandle::create(
      env, {.function = function, .resource_name = resource, .call_js = call_js});
  if (created != napi_ok) {
    return std::unexpected(
        napi_failure(created, "Create threadsafe function in ThreadsafeFunction::create failed"));
  }
  status = handle->unref(env);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(status, "Unref threadsafe function failed in Weak mode"));
  }
  // The reference lets call_now fetch the function without going through the queue.
  JsRef ref = JsRef::create(env, function, RefKind::Value, &status);
  if (!ref) return std::unexpected(napi_failure(status, "failed to create napi ref"));
  return std::make_shared<const JsCallee>(std::move(handle), std::move(ref), call_js);
}

bool JsCallee::callable_here() const {
  const auto& owner = function_.owner();
  // A running loop is not enough: usable_here also refuses an empty reference and an environment
  // that is closing.
  return owner && running_host_loop_of(*owner) && function_.usable_here();
}

void JsCallee::call_now(CallJs call_js, void* data) const {
  napi_env env = function_.env();
  napi_handle_scope scope = nullptr;
  napi_value function = nullptr;
  if (sys::napi_open_handle_scope(env, &scope) != napi_ok ||
      sys::napi_get_reference_value(env, function_.get(), &function) != napi_ok) {
    // The environment cannot take a call just now: the call is dropped like one made while it
    // goes away.
    call_js(nullptr, nullptr, nullptr, data);
  } else {
    call_js(env, function, nullptr, data);
  }
  // The scope is null when opening it failed; when just the reference could not be read, it still
  // has to be closed.
  if (scope != nullptr) sys::napi_close_handle_scope(env, scope);
}

napi_value JsCallee::function_here() const {
  napi_value function = nullptr;
  if (!function_.usable_here() ||
      sys::napi_get_reference_value(function_.env(), function_.get(), &function) != napi_ok) {
    return nullptr;
  }
  return function;
}

bool JsCallee::call_here(CallJs call_js, void* data) const {
  if (!callable_here()) return false;
  call_now(call_js, data);
  return true;
}

std::optional<Error> JsCallee::call(void* data) const {
  if (call_here(call_js_, data)) return std::nullopt;
  // Reached when no direct call was made, so the data is handed over once at most.
  std::optional<napi_status> status = queue_->call(data, napi_tsfn_nonblocking);
  if (status && *status == napi_ok) return std::nullopt;
  // An empty status is reported like napi_closing; in both cases the data stays with the caller.
  if (!status || *status == napi_closing) return Error(Status::Closing);
  return napi_failure(*status, "Threadsafe function call_async_catch failed");
}

}  // namespace vornek::napi
