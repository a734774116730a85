#include "napi/host_loop.hpp"

#include <sched.h>

#include <memory>
#include <string_view>
#include <thread>

#include "napi/env_handle.hpp"
#include "napi/env_state.hpp"
#include "napi/fd_watcher.hpp"
#include "napi/guarded_call.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/threadsafe_function_handle.hpp"
#include "napi/values/function.hpp"

namespace vornek::napi {
namespace {

bool js_stopped(napi_env env);

// Runs what the loop holds, on its JavaScript thread. A stopping environment (a terminated
// worker still closing its handles) runs nothing more: its loop ends. Only a drain that the
// threadsafe function calls has to probe for that: one that JavaScript called (a scheduler's
// callback) runs because the environment still runs JavaScript, and the probe cost a twentieth
// of a model manager call.
enum class Probe : bool { Skip, Stopped };
void drain_loop_of(napi_env env, Probe probe) {
  EnvState* state = current_env_state();
  if (state == nullptr || state->env() != env || !state->host_loop) return;
  if (probe == Probe::Stopped && js_stopped(env)) {
    close_host_loop(*state);
    return;
  }
  state->host_loop->drain();
}

// The wake-up's callback.
void drain_call_js(napi_env env, napi_value, void*, void*) {
  if (env == nullptr) return;  // the environment is going away
  drain_loop_of(env, Probe::Stopped);
}

// The data of the drain that `setImmediate` calls: the event loop turned to get there, so the
// next wake-ups may be microtasks again.
char after_turn_marker;

// The drain that a scheduler calls back.
napi_value drain_when_called(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (sys::napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok &&
      data == &after_turn_marker) {
    if (EnvState* state = current_env_state(); state != nullptr && state->env() == env)
      state->microtask_wakes = 0;
  }
  drain_loop_of(env, Probe::Skip);
  return nullptr;
}

// Wake-ups in a row that may be microtasks: JavaScript that awaits call after call would
// otherwise never let the event loop turn, and its timers and I/O would wait for as long as it
// goes on (a loop that a timer stops would never stop). One turn in this many costs a call
// next to nothing.
constexpr std::size_t kMicrotaskWakesPerTurn = 64;

// A wake-up asked for on the JavaScript thread by a drain that ran out of its budget comes back
// through `setImmediate`, after the event loop's poll phase: a wake-up through the threadsafe
// function would be taken in the same pass over its queue as the drain that asked for it (and a
// microtask before the loop turns at all), and tasks that keep the loop busy would then keep Node
// from its timers, its I/O and the finalizers that free what JavaScript let go of, for as long as
// they run. Work queued while the loop is idle (a call from JavaScript that starts a task) is
// taken up by a microtask: once the calling JavaScript has returned, as a promise reaction would
// be, without waiting for a turn of the event loop (which took two thirds of a model manager
// call). False when that cannot be done here (then the threadsafe function wakes the loop).
bool wake_on_js_thread(EnvState& state, bool idle) {
  const bool by_microtask =
      idle && state.queue_microtask != nullptr && state.microtask_wakes < kMicrotaskWakesPerTurn;
  napi_ref scheduler = by_microtask ? state.queue_microtask : state.set_immediate;
  napi_ref drain_ref = by_microtask ? state.microtask_drain_function : state.drain_function;
  if (scheduler == nullptr || state.closing()) return false;
  napi_env env = state.env();
  napi_handle_scope scope = nullptr;
  if (sys::napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value schedule = nullptr, drain = nullptr, global = nullptr, ignored = nullptr;
  bool queued = sys::napi_get_reference_value(env, scheduler, &schedule) == napi_ok &&
                sys::napi_get_reference_value(env, drain_ref, &drain) == napi_ok &&
                sys::napi_get_global(env, &global) == napi_ok &&
                sys::napi_call_function(env, global, schedule, 1, &drain, &ignored) == napi_ok;
  if (!queued) {
    bool pending = false;
    if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      sys::napi_get_and_clear_last_exception(env, &exception);
    }
  }
  sys::napi_close_handle_scope(env, scope);
  if (queued && by_microtask) ++state.microtask_wakes;
  return queued;
}

// References `function` (a scheduler) and a drain for it to call; false, with nothing kept, when
// either cannot be had.
bool keep_scheduler(napi_env env, napi_value function, bool after_turn, napi_ref& scheduler,
                    napi_ref& drain) {
  napi_value callback = nullptr;
  napi_valuetype kind = napi_undefined;
  void* data = after_turn ? &after_turn_marker : nullptr;
  if (function == nullptr || sys::napi_typeof(env, function, &kind) != napi_ok ||
      kind != napi_function ||
      sys::napi_create_function(env, "drain", NAPI_AUTO_LENGTH, drain_when_called, data,
                                &callback) != napi_ok) {
    return false;
  }
  napi_ref function_ref = nullptr, callback_ref = nullptr;
  if (sys::napi_create_reference(env, function, 1, &function_ref) != napi_ok) return false;
  if (sys::napi_create_reference(env, callback, 1, &callback_ref) != napi_ok) {
    sys::napi_delete_reference(env, function_ref);
    return false;
  }
  scheduler = function_ref;
  drain = callback_ref;
  return true;
}

// A microtask through a settled promise's reaction: `queueMicrotask` would wrap each one in an
// async resource of its own, which cost a tenth of a model manager call; a reaction carries the
// caller's async context all the same.
constexpr std::string_view kMicrotaskSource =
    "(function () { const settled = Promise.resolve(); "
    "return function queueDrain(drain) { settled.then(drain); }; })()";

napi_value microtask_scheduler(napi_env env) {
  napi_value scheduler = nullptr;
  if (run_source(env, kMicrotaskSource, &scheduler) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return scheduler;
}

// Keeps `setImmediate`, a microtask scheduler and their drains for wake_on_js_thread(); without
// `setImmediate` every wake-up goes through the threadsafe function.
void make_immediate_wake(napi_env env, EnvState& state) {
  napi_value global = nullptr, set_immediate = nullptr;
  if (sys::napi_get_global(env, &global) != napi_ok ||
      sys::napi_get_named_property(env, global, "setImmediate", &set_immediate) != napi_ok)
    return;
  if (!keep_scheduler(env, set_immediate, true, state.set_immediate, state.drain_function)) return;
  (void)keep_scheduler(env, microtask_scheduler(env), false, state.queue_microtask,
                       state.microtask_drain_function);
}

// The host's poller: an idle handle of the environment's event loop, started while a function
// is due soon (runtime::HostLoop::DueSoon), which makes the loop look for events without
// sleeping. Its callback stops it once polling is no longer wanted. The handle is unreferenced
// and closes at the environment's end (EnvHandle).
struct LoopPoller : EnvHandle<LoopPoller, uv_idle_t> {
  std::weak_ptr<runtime::HostLoop> loop;

  void start() {
    if (!closing()) (void)sys::uv_idle_start(uv_handle(), on_idle);
  }

  static void on_idle(uv_idle_t* handle) {
    auto* poller = static_cast<LoopPoller*>(handle->data);
    std::shared_ptr<runtime::HostLoop> loop = poller->loop.lock();
    if (!loop || !loop->polling_wanted()) (void)sys::uv_idle_stop(handle);
  }
};

// Polling pays only with a core to spare: the JavaScript thread polls while the thread it waits
// for works, and often one more spins meanwhile (a file store's writer waiting for the next
// save). On one core the poll kept the writer off it, and saves took five times as long; on two
// it gained nothing and doubled the CPU time.
constexpr int kCoresToPoll = 3;

int usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof(cores), &cores) != 0) return 1;
  return CPU_COUNT(&cores);
}

// The poller of `env`'s event loop; null when there are too few cores for it or it cannot be
// made (the host then sleeps until woken, as without one).
std::shared_ptr<LoopPoller> make_poller(napi_env env) {
  if (usable_cores() < kCoresToPoll) return nullptr;
  uv_loop_t* uv_loop = LoopPoller::event_loop_of(env);
  if (uv_loop == nullptr) return nullptr;
  auto poller = std::make_shared<LoopPoller>();
  if (sys::uv_idle_init(uv_loop, poller->uv_handle()) != 0) return nullptr;
  if (!LoopPoller::bind(poller, env)) return nullptr;
  return poller;
}

}  // namespace

bool claim_microtask_start(EnvState& state) {
  if (!state.host_loop || state.queue_microtask == nullptr || state.closing() ||
      state.microtask_wakes >= kMicrotaskWakesPerTurn || !state.host_loop->quiet())
    return false;
  ++state.microtask_wakes;
  return true;
}

Result<void> create_host_loop(napi_env env, EnvState& state) {
  auto runtime = current_runtime();
  if (!runtime) return std::unexpected(Error(Status::GenericFailure, "no task runtime"));
  napi_value name = nullptr;
  napi_status status =
      sys::napi_create_string_utf8(env, "vornek_host_loop", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to name the host loop"));
  auto [handle, created] = ThreadsafeFunctionHandle::create(env, {.function = nullptr,
                                                                  .resource_name = name,
                                                                  .call_js = drain_call_js,
                                                                  .hands_over_work = false});
  if (created != napi_ok)
    return std::unexpected(napi_failure(created, "Failed to create the host loop's wake-up"));
  status = handle->unref(env);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to unref the host loop's wake-up"));
  state.loop_wake = handle;
  make_immediate_wake(env, state);
  // The state is looked at only on its own thread, where it also ends.
  std::weak_ptr<EnvState> weak_state = state.weak_from_this();
  runtime::HostLoop::Wake wake = [handle = std::move(handle), weak_state = std::move(weak_state),
                                  js_thread = state.js_thread()] {
    if (std::this_thread::get_id() == js_thread) {
      // Inside the loop only a drain that spent its budget asks; outside, new work did.
      auto held = weak_state.lock();
      const bool idle = held && !running_host_loop_of(*held);
      if (held && wake_on_js_thread(*held, idle)) return;
    }
    (void)handle->call(nullptr, napi_tsfn_nonblocking);
  };
  runtime::HostLoop::Poll poll;
  std::shared_ptr<LoopPoller> poller = make_poller(env);
  if (poller) poll = [poller] { poller->start(); };
  state.host_loop = runtime::HostLoop::create(std::move(runtime), std::move(wake), std::move(poll));
  state.host_loop->set_descriptor_watcher(descriptor_watcher(env));
  if (poller) poller->loop = state.host_loop;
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

void clear_pending_exception(napi_env env) {
  bool pending = false;
  if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    (void)sys::napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace vornek::napi
