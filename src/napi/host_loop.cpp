#include "napi/host_loop.hpp"

#include "napi/env_state.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/threadsafe_function_handle.hpp"

namespace vornek::napi {
namespace {

bool js_stopped(napi_env env);

// The wake-up's callback: runs what the loop holds, on its JavaScript thread. A stopping
// environment (a terminated worker still closing its handles) runs nothing more: its loop ends.
void drain_call_js(napi_env env, napi_value, void*, void*) {
  if (env == nullptr) return;  // the environment is going away
  EnvState* state = current_env_state();
  if (state == nullptr || state->env() != env || !state->host_loop) return;
  if (js_stopped(env)) {
    close_host_loop(*state);
    return;
  }
  state->host_loop->drain();
}

}  // namespace

Result<void> create_host_loop(napi_env env, EnvState& state) {
  auto runtime = current_runtime();
  if (!runtime) return std::unexpected(Error(Status::GenericFailure, "no task runtime"));
  napi_value name = nullptr;
  napi_status status = sys::napi_create_string_utf8(env, "vornek_host_loop", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to name the host loop"));
  auto [handle, created] = ThreadsafeFunctionHandle::create(
      env, {.function = nullptr, .resource_name = name, .call_js = drain_call_js});
  if (created != napi_ok)
    return std::unexpected(napi_failure(created, "Failed to create the host loop's wake-up"));
  status = handle->unref(env);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to unref the host loop's wake-up"));
  state.loop_wake = handle;
  state.host_loop = runtime::HostLoop::create(
      std::move(runtime),
      [wake = std::move(handle)] { (void)wake->call(nullptr, napi_tsfn_nonblocking); });
  return {};
}

void close_host_loop(EnvState& state) {
  if (state.host_loop) state.host_loop->close();
}

void hold_event_loop(EnvState& state) {
  if (state.pending_promises++ == 0 && state.loop_wake) (void)state.loop_wake->ref(state.env());
}

void release_event_loop(EnvState& state) {
  if (state.pending_promises == 0) return;
  if (--state.pending_promises == 0 && state.loop_wake && !state.closing())
    (void)state.loop_wake->unref(state.env());
}

namespace {

// Node refuses calls into JavaScript once an environment is stopping: they fail with
// napi_pending_exception although no exception is pending.
bool js_stopped(napi_env env) {
  napi_value object = nullptr;
  napi_value value = nullptr;
  if (sys::napi_create_object(env, &object) != napi_ok) return false;
  if (sys::napi_get_undefined(env, &value) != napi_ok) return false;
  if (sys::napi_set_named_property(env, object, "probe", value) != napi_pending_exception)
    return false;
  bool pending = false;
  return sys::napi_is_exception_pending(env, &pending) == napi_ok && !pending;
}

}  // namespace

bool end_loop_if_js_stopped(napi_env env) {
  EnvState* state = current_env_state();
  if (state == nullptr || state->env() != env || !js_stopped(env)) return false;
  close_host_loop(*state);
  return true;
}

bool host_loop_ended_here() {
  EnvState* state = current_env_state();
  return state != nullptr && state->host_loop && state->host_loop->closed();
}

bool running_host_loop_of(const EnvState& state) {
  return state.host_loop && state.host_loop->running_here();
}

}  // namespace vornek::napi
