#include "node/manager/load_driver.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/try.hpp"
#include "manager/model_manager.hpp"
#include "manager/model_operation.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/function.hpp"
#include "napi/values/promise.hpp"
#include "node/manager/lifecycle_model.hpp"
#include "node/manager/manager_members.hpp"
#include "node/manager/model_manager.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {
namespace {

using manager::ModelOperation;
using napi::Result;

// The driver: load, ensureLoaded and unload written in JavaScript over native steps. `begin`
// reads the call as the native members read theirs and throws what they throw. The call's first
// step then runs after every task queued on the environment's loop before it, so that the calls
// of all members start in the order they were made, and no hook runs before the call has
// returned: at the next microtask when nothing is queued there (counted as one of the loop's
// microtask wake-ups, so that the event loop still turns as often), else queued on the loop,
// from where it calls `started` with its outcome. Each step answers undefined (done), throws the
// failure, or answers a promise to wait for (a hook's, or a task's that goes on natively); after
// a promise settles, `advance` takes the next step.
//
// A promise is followed as native code follows one it awaits (PromiseRaw::attach, whose attacher
// this mirrors): its own `then` with the fulfilment callback, then `catch` on what that returned
// with the rejection callback (for a
// promise whose `then` is the built-in one, in one call, the rejection delivered a tick later as
// it would be). One collected without settling never will, and its call fails as a natively
// awaited one does.
constexpr std::string_view kDriverSource = R"((function (identify, entryOf, begin, beginAt, advance, hold, setImmediate) {
  'use strict';
  const STARTED = 0, FULFILLED = 1, REJECTED = 2, UNSETTLED = 3, UNFOLLOWED = 4;
  const DONE = 0, FAILED = 1, WAIT = 2;
  const LOAD = 0, UNLOAD = 1;
  const promiseThen = Promise.prototype.then;
  const settledPromise = Promise.resolve();
  // A call's `watch` holds what its end needs; its `token` is held only by the callbacks of what
  // the call waits for, so that it is collected once those are collected unrun (or the call has
  // ended). The registry then ends a call that nothing can settle any more.
  const unsettled = new FinalizationRegistry((watch) => {
    if (watch.ended) return;
    watch.waiting = 0;
    go({ watch }, UNSETTLED, undefined);  // which ends the call
  });
  // Registering costs more than the rest of a call, and nearly every hook settles before the
  // event loop turns: the calls that wait are handed to the registry only when they still wait
  // after a turn (a promise collected unsettled is found out at a collection, which comes later
  // anyway). From then on such a call also holds the event loop, as a pending native promise
  // does; until then the immediate that finds it does.
  let waitingCalls = [];
  let sweepQueued = false;
  function registerLater(token) {
    token.watch.registered = true;
    waitingCalls.push(token);
    if (!sweepQueued) {
      sweepQueued = true;
      setImmediate(registerWaiting);
    }
  }
  function registerWaiting() {
    sweepQueued = false;
    const tokens = waitingCalls;
    waitingCalls = [];
    for (const token of tokens) {
      if (token.watch.ended) continue;
      unsettled.register(token, token.watch);
      hold(token.watch.op);
    }
  }

  // A call starts at the next microtask when nothing waits on the environment's task loop
  // (`begin`'s ticket says so), else its first step is queued there, and it gets the outcome in
  // `started`. The calls whose first step is queued, by number:
  const starting = [];
  function start(ticket) {
    return new Promise((resolve, reject) => {
      const watch = { op: ticket >>> 1, resolve, reject, waits: 0, waiting: 0, ended: false, registered: false };
      const token = { watch };
      if (ticket & 1) settledPromise.then(() => go(token, STARTED, undefined));
      else starting[watch.op] = token;
    });
  }
  function started(op, outcome, value) {
    const token = starting[op];
    starting[op] = undefined;
    take(token, outcome, value);
  }

  function go(token, how, value) {
    let step;
    try {
      step = advance(token.watch.op, how, value);
    } catch (error) {
      take(token, FAILED, error);
      return;
    }
    take(token, step === undefined ? DONE : WAIT, step);
  }

  function take(token, outcome, value) {
    const watch = token.watch;
    if (outcome !== WAIT) {
      watch.ended = true;
      if (outcome === DONE) watch.resolve(undefined);
      else watch.reject(value);
      return;
    }
    const wait = watch.waiting = ++watch.waits;
    if (!watch.registered) registerLater(token);
    const fulfilled = (result) => settled(token, wait, FULFILLED, result);
    try {
      const then = value.then;
      if (then === promiseThen) {
        then.call(value, fulfilled,
                  (reason) => settledPromise.then(() => settled(token, wait, REJECTED, reason)));
      } else {
        then.call(value, fulfilled).catch((reason) => settled(token, wait, REJECTED, reason));
      }
    } catch {
      settled(token, wait, UNFOLLOWED, undefined);
    }
  }

  // The first of a wait's callbacks to run takes it.
  function settled(token, wait, how, value) {
    const watch = token.watch;
    if (watch.waiting !== wait) return;
    watch.waiting = 0;
    go(token, how, value);
  }

  // The native manager of each manager object a member was called on, and the registry entries
  // of the ids it was called with, found (and the receiver checked) at the first call: unwrapping
  // an object and reading and looking up a text cost more than the rest of `begin`. An entry
  // stays where it is for as long as its manager lives (a registration replaces its contents);
  // an id that is not registered is looked up again at every call. The handles are native
  // pointers that `begin` trusts, so no other code may see or make one: the maps are read and
  // written through their methods as they were when the driver was made, never through what
  // their prototypes hold at the time of a call.
  const uncurry = (method) => Function.prototype.call.bind(method);
  const weakMapGet = uncurry(WeakMap.prototype.get), weakMapSet = uncurry(WeakMap.prototype.set);
  const mapGet = uncurry(Map.prototype.get), mapSet = uncurry(Map.prototype.set);
  const EntryMap = Map;
  const managers = new WeakMap();
  function managerOf(self, newTarget) {
    let manager = weakMapGet(managers, self);
    if (manager === undefined) {
      manager = { handle: identify(self, newTarget), entries: new EntryMap() };
      weakMapSet(managers, self, manager);
    }
    return manager;
  }
  function call(self, newTarget, kind, id) {
    const manager = managerOf(self, newTarget);
    if (typeof id !== 'string') return start(begin(manager.handle, kind, id));
    let entry = mapGet(manager.entries, id);
    if (entry === undefined) {
      entry = entryOf(manager.handle, id);
      if (entry === undefined) return start(begin(manager.handle, kind, id));
      mapSet(manager.entries, id, entry);
    }
    return start(beginAt(manager.handle, kind, entry));
  }

  return [
    function ensureLoaded(id = undefined) { return call(this, new.target, LOAD, id); },
    function load(id = undefined) { return call(this, new.target, LOAD, id); },
    function unload(id = undefined) { return call(this, new.target, UNLOAD, id); },
    started,
  ];
}))";

constexpr const char* kDrivenMembers[] = {"ensureLoaded", "load", "unload"};

// How the promise a call waited for ended (Started: the call's first step); Unfollowed: its
// `then` or `catch` could not be called.
enum class Settled : std::uint32_t {
  Started = 0,
  Fulfilled = 1,
  Rejected = 2,
  Unsettled = 3,
  Unfollowed = 4,
};
// A step's outcome as `started` takes it.
enum class StepOutcome : std::uint32_t { Done = 0, Failed = 1, Wait = 2 };

// One call the driver runs: its operation, and while the driver waits for a hook's promise the
// model whose hook it is. An operation handed to a task is gone from here; the task's promise
// then ends the call.
struct DrivenCall {
  std::optional<ModelOperation> operation;
  std::shared_ptr<JsLifecycleModel> awaited;
  bool awaited_load = false;
  bool holds_loop = false;
};

// The environment's calls under way, by the number the driver holds (JavaScript thread only).
// A call that the driver found still waiting after a turn of the event loop holds the loop.
class DrivenCalls {
 public:
  explicit DrivenCalls(std::shared_ptr<napi::EnvState> env) : env_(std::move(env)) {}

  std::uint32_t add(ModelOperation operation) {
    DrivenCall call{std::move(operation), nullptr, false, false};
    if (free_.empty()) {
      calls_.push_back(std::move(call));
      return static_cast<std::uint32_t>(calls_.size() - 1);
    }
    const std::uint32_t index = free_.back();
    free_.pop_back();
    calls_[index] = std::move(call);
    return index;
  }

  DrivenCall* find(std::uint32_t index) {
    return index < calls_.size() && calls_[index] ? &*calls_[index] : nullptr;
  }

  void hold_loop(DrivenCall& call) {
    if (call.holds_loop) return;
    napi::hold_event_loop(*env_);
    call.holds_loop = true;
  }

  void remove(std::uint32_t index) {
    if (calls_[index]->holds_loop) napi::release_event_loop(*env_);
    calls_[index].reset();
    free_.push_back(index);
  }

 private:
  std::shared_ptr<napi::EnvState> env_;
  // A deque, so that a call stays where it is while a hook it called adds others.
  std::deque<std::optional<DrivenCall>> calls_;
  std::vector<std::uint32_t> free_;
};

template <class T>
using Body = runtime::Awaitable<Result<T>>;

ModelOperation::Kind operation_kind(std::uint32_t kind) {
  return kind == 0 ? ModelOperation::Kind::Load : ModelOperation::Kind::Unload;
}

Body<napi::Undefined> run_natively(ModelOperation operation,
                                   std::optional<ModelOperation::ModelCall> pending) {
  auto running = manager::run_operation(std::move(operation), std::move(pending));
  std::expected<void, llm::LlmError> done = co_await std::move(running);
  if (!done) co_return std::unexpected(manager_failure(done.error()));
  co_return napi::Undefined{};
}

// After a hook that returned a thenable other than a native promise: its outcome, then the
// rest of the operation.
Body<napi::Undefined> follow_then_run(ModelOperation operation,
                                      napi::PromiseReceiver<std::monostate> receiver,
                                      std::shared_ptr<JsLifecycleModel> model, bool load) {
  auto settling = receiver.recv();
  std::optional<Result<std::monostate>> settled = co_await std::move(settling);
  if (!settled || !*settled) {
    const napi::PromiseCallFailure failure =
        settled
            ? napi::PromiseCallFailure{napi::PromiseCallStage::Raised, std::move(settled->error())}
            : napi::PromiseCallFailure{napi::PromiseCallStage::Unsettled,
                                       napi::Error(napi::Status::GenericFailure)};
    co_return std::unexpected(manager_failure(model->hook_failure(load, failure)));
  }
  auto running = run_natively(std::move(operation), std::nullopt);
  Result<napi::Undefined> done = co_await std::move(running);
  co_return done;
}

// The arguments of a step: the driver's own JavaScript passes at most three.
using StepArgs = std::array<napi_value, 3>;

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  explicit Driver(std::shared_ptr<napi::EnvState> env) : env_(env), calls_(std::move(env)) {}
  ~Driver() {
    if (started_ != nullptr && !env_->closing())
      napi::sys::napi_delete_reference(env_->env(), started_);
  }

  //! The driver's `started` (kept for the environment's life).
  Result<void> keep_started(napi_env env, napi_value started);

  Result<napi_value> identify(napi_env env, const StepArgs& call);
  Result<napi_value> entry_of(napi_env env, const StepArgs& call);
  Result<napi_value> begin(napi_env env, const StepArgs& call);
  Result<napi_value> begin_at(napi_env env, const StepArgs& call);
  Result<napi_value> advance(napi_env env, const StepArgs& call);
  Result<napi_value> hold(napi_env env, const StepArgs& call);

 private:
  Result<napi_value> queue_first_step(napi_env env, ModelOperation operation);
  void start(std::uint32_t index);
  Result<napi_value> next_step(napi_env env, std::uint32_t index, Settled how, napi_value value);
  Result<napi_value> fail(std::uint32_t index, const llm::LlmError& error);
  Result<napi_value> take(napi_env env, std::uint32_t index, ModelOperation::Next next);
  Result<napi_value> call_hook(napi_env env, std::uint32_t index, ModelOperation::ModelCall call);
  Result<napi_value> hand_to_task(napi_env env, std::uint32_t index,
                                  runtime::Awaitable<Result<napi::Undefined>> body);
  Result<napi_value> end_of_task(napi_env env, std::uint32_t index, Settled how, napi_value value);

  std::shared_ptr<napi::EnvState> env_;
  napi_ref started_ = nullptr;
  DrivenCalls calls_;
};

Result<void> Driver::keep_started(napi_env env, napi_value started) {
  const napi_status status = napi::sys::napi_create_reference(env, started, 1, &started_);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  return {};
}

// (receiver, new.target): the receiver's native manager, checked as a native member's prologue
// checks it, and refused as it refuses it. A receiver that is not a manager is refused first, as
// a class method's signature refuses it ("Illegal invocation"); under `new` the receiver passes
// that test and fails to unwrap instead. The manager is answered as an external value, which only
// the driver holds, next to the object that keeps it alive.
Result<napi_value> Driver::identify(napi_env env, const StepArgs& call) {
  Result<JsModelManager*> self = napi::unwrap_this<JsModelManager>(env, call[0]);
  if (!self) {
    napi_valuetype new_target = napi_undefined;
    if (napi::sys::napi_typeof(env, call[1], &new_target) == napi_ok &&
        new_target == napi_undefined) {
      napi::sys::napi_throw_type_error(env, nullptr, "Illegal invocation");
      return nullptr;
    }
    return std::unexpected(std::move(self.error()));
  }
  napi_value manager = nullptr;
  const napi_status status = napi::sys::napi_create_external(env, *self, nullptr, nullptr, &manager);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  return manager;
}

// The native value behind one of the handles the driver keeps (a manager, an entry).
template <class T>
Result<T*> from_handle(napi_env env, napi_value handle) {
  void* value = nullptr;
  const napi_status status = napi::sys::napi_get_value_external(env, handle, &value);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "no such model manager call"));
  return static_cast<T*>(value);
}

// (manager, id): the entry `id` is registered under, as a handle; undefined when it is not
// registered or the registry is busy just now (the call then names its model by its id).
Result<napi_value> Driver::entry_of(napi_env env, const StepArgs& call) {
  VORNEK_TRY_VALUE(manager, from_handle<JsModelManager>(env, call[0]));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call[1]));
  ModelOperation::Entry entry = (*manager)->manager->find_entry(*id);
  if (entry == nullptr) return napi::get_undefined(env);
  napi_value handle = nullptr;
  const napi_status status = napi::sys::napi_create_external(env, entry, nullptr, nullptr, &handle);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  return handle;
}

// (manager, kind, id): reads the rest of the call as a native member's prologue does, queues its
// first step and answers its ticket.
Result<napi_value> Driver::begin(napi_env env, const StepArgs& call) {
  VORNEK_TRY_VALUE(manager, from_handle<JsModelManager>(env, call[0]));
  VORNEK_TRY_VALUE(kind, napi::from_napi<std::uint32_t>(env, call[1]));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call[2]));
  if (!env_->host_loop)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, "no task loop"));
  return queue_first_step(
      env, (*manager)->manager->operation(operation_kind(*kind), std::move(*id)));
}

// (manager, kind, entry): begin, on the entry of the id (entry_of).
Result<napi_value> Driver::begin_at(napi_env env, const StepArgs& call) {
  VORNEK_TRY_VALUE(manager, from_handle<JsModelManager>(env, call[0]));
  VORNEK_TRY_VALUE(kind, napi::from_napi<std::uint32_t>(env, call[1]));
  VORNEK_TRY_VALUE(entry, from_handle<std::remove_pointer_t<ModelOperation::Entry>>(env, call[2]));
  if (!env_->host_loop)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, "no task loop"));
  return queue_first_step(env, (*manager)->manager->operation(operation_kind(*kind), *entry));
}

// The ticket: the call's number, and whether JavaScript starts it at the next microtask.
Result<napi_value> Driver::queue_first_step(napi_env env, ModelOperation operation) {
  const std::uint32_t index = calls_.add(std::move(operation));
  const bool at_next_microtask = napi::claim_microtask_start(*env_);
  if (!at_next_microtask)
    env_->host_loop->post([driver = shared_from_this(), index] { driver->start(index); });
  return napi::to_napi(env, index * 2 + (at_next_microtask ? 1 : 0));
}

// The call's first step, on the task loop (JavaScript thread): its outcome goes to `started`.
void Driver::start(std::uint32_t index) {
  if (env_->closing()) return;
  napi_env env = env_->env();
  napi_handle_scope scope = nullptr;
  if (napi::sys::napi_open_handle_scope(env, &scope) != napi_ok) return;
  Result<napi_value> step = next_step(env, index, Settled::Started, nullptr);
  StepOutcome outcome = StepOutcome::Wait;
  napi_value value = nullptr;
  if (!step) {
    outcome = StepOutcome::Failed;
    value = std::move(step.error()).to_napi_value(env);
  } else if (*step == nullptr) {
    outcome = StepOutcome::Done;
  } else {
    value = *step;
  }
  // An exception left pending on the way (as when a deferred's outcome is made) is the failure.
  bool pending = false;
  if (napi::sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    outcome = StepOutcome::Failed;
    napi::sys::napi_get_and_clear_last_exception(env, &value);
  }
  napi_value started = nullptr, undefined = nullptr, args[3] = {};
  if (value == nullptr) napi::sys::napi_get_undefined(env, &value);
  bool called =
      napi::sys::napi_get_reference_value(env, started_, &started) == napi_ok &&
      napi::sys::napi_get_undefined(env, &undefined) == napi_ok &&
      napi::sys::napi_create_uint32(env, index, &args[0]) == napi_ok &&
      napi::sys::napi_create_uint32(env, static_cast<std::uint32_t>(outcome), &args[1]) == napi_ok;
  args[2] = value;
  napi_value ignored = nullptr;
  if (called)
    called = napi::sys::napi_call_function(env, undefined, started, 3, args, &ignored) == napi_ok;
  if (!called) napi::clear_pending_exception(env);
  napi::sys::napi_close_handle_scope(env, scope);
}

// (call, how, value): the first step, or the next one after the awaited promise settled.
Result<napi_value> Driver::advance(napi_env env, const StepArgs& args) {
  VORNEK_TRY_VALUE(index, napi::from_napi<std::uint32_t>(env, args[0]));
  VORNEK_TRY_VALUE(how, napi::from_napi<std::uint32_t>(env, args[1]));
  if (*how > static_cast<std::uint32_t>(Settled::Unfollowed))
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "no such model manager call"));
  VORNEK_TRY_VALUE(step, next_step(env, *index, static_cast<Settled>(*how), args[2]));
  // A rejection passed on is thrown already; undefined beside it changes nothing.
  if (*step == nullptr) return napi::get_undefined(env);
  return *step;
}

// The next step: null when the call is done, else the promise to wait for.
Result<napi_value> Driver::next_step(napi_env env, std::uint32_t index, Settled how,
                                     napi_value value) {
  DrivenCall* driven = calls_.find(index);
  if (driven == nullptr)
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "no such model manager call"));
  if (!driven->operation) return end_of_task(env, index, how, value);
  if (how != Settled::Started && how != Settled::Fulfilled) {
    if (!driven->awaited)
      return std::unexpected(napi::Error(napi::Status::InvalidArg, "no such model manager call"));
    napi::PromiseCallFailure failure{napi::PromiseCallStage::Unsettled,
                                     napi::Error(napi::Status::GenericFailure)};
    if (how == Settled::Rejected) {
      failure = {napi::PromiseCallStage::Raised, napi::Error::from_js_value(env, value)};
    } else if (how == Settled::Unfollowed) {
      // What attaching to a promise reports when its `then` or `catch` throws.
      failure = {napi::PromiseCallStage::Dispatch,
                 napi::napi_failure(napi_pending_exception, "Call the PromiseRaw::then failed")};
    }
    driven = calls_.find(index);  // the reason's text may have run JavaScript
    return fail(index, driven->awaited->hook_failure(driven->awaited_load, failure));
  }
  driven->awaited.reset();
  std::optional<ModelOperation::Next> next = driven->operation->try_step();
  if (!next) return hand_to_task(env, index, run_natively(std::move(*driven->operation), {}));
  return take(env, index, std::move(*next));
}

// (call): the call still waits after a turn of the event loop.
Result<napi_value> Driver::hold(napi_env env, const StepArgs& args) {
  VORNEK_TRY_VALUE(index, napi::from_napi<std::uint32_t>(env, args[0]));
  if (DrivenCall* driven = calls_.find(*index)) calls_.hold_loop(*driven);
  return napi::get_undefined(env);
}

Result<napi_value> Driver::fail(std::uint32_t index, const llm::LlmError& error) {
  calls_.remove(index);
  return std::unexpected(manager_failure(error));
}

Result<napi_value> Driver::take(napi_env env, std::uint32_t index, ModelOperation::Next next) {
  if (std::holds_alternative<ModelOperation::Done>(next)) {
    calls_.remove(index);
    return nullptr;
  }
  if (auto* failure = std::get_if<llm::LlmError>(&next)) return fail(index, *failure);
  return call_hook(env, index, std::get<ModelOperation::ModelCall>(std::move(next)));
}

// A model whose hooks are this thread's JavaScript functions is called here; any other model
// (one of the in-process engines) is called by a task. The hook may call the manager again: the
// call is looked up again after it.
Result<napi_value> Driver::call_hook(napi_env env, std::uint32_t index,
                                     ModelOperation::ModelCall model_call) {
  auto lifecycle = std::dynamic_pointer_cast<JsLifecycleModel>(model_call.model);
  napi_value hook = lifecycle ? lifecycle->hook_here(model_call.load) : nullptr;
  if (hook == nullptr) {
    return hand_to_task(
        env, index, run_natively(std::move(*calls_.find(index)->operation), std::move(model_call)));
  }
  // As every call whose promise native code awaits: what goes wrong is this call's failure, and
  // nothing is left pending for Node.
  Result<napi::PromiseRaw> returned =
      napi::guarded_js_call<napi::PromiseRaw>(env, [&] { return call_lifecycle_hook(env, hook); });
  if (!returned) {
    return fail(index, lifecycle->hook_failure(model_call.load, {napi::PromiseCallStage::Dispatch,
                                                                 std::move(returned.error())}));
  }
  bool native = false;
  if (napi::sys::napi_is_promise(env, returned->value(), &native) == napi_ok && native) {
    DrivenCall& call = *calls_.find(index);
    call.awaited = std::move(lifecycle);
    call.awaited_load = model_call.load;
    return returned->value();
  }
  // Another thenable is followed step by step, as every promise native code awaits.
  Result<napi::PromiseReceiver<std::monostate>> receiver =
      napi::guarded_js_call<napi::PromiseReceiver<std::monostate>>(
          env, [&] { return returned->then_catch<std::monostate>(&napi::resolved_ignored); });
  if (!receiver) {
    return fail(index, lifecycle->hook_failure(model_call.load, {napi::PromiseCallStage::Dispatch,
                                                                 std::move(receiver.error())}));
  }
  return hand_to_task(env, index,
                      follow_then_run(std::move(*calls_.find(index)->operation),
                                      std::move(*receiver), std::move(lifecycle), model_call.load));
}

// The rest of the call runs as a task, whose promise the driver waits for.
Result<napi_value> Driver::hand_to_task(napi_env env, std::uint32_t index,
                                        runtime::Awaitable<Result<napi::Undefined>> body) {
  calls_.find(index)->operation.reset();
  Result<napi_value> promise = napi::execute_future<napi::Undefined>(env, std::move(body));
  if (!promise) calls_.remove(index);
  return promise;
}

// The task's promise settled: its outcome is the call's, its rejection reason passed on as is
// (thrown here, which leaves the step without a value).
Result<napi_value> Driver::end_of_task(napi_env env, std::uint32_t index, Settled how,
                                       napi_value value) {
  calls_.remove(index);
  if (how == Settled::Fulfilled) return nullptr;
  if (how == Settled::Rejected) {
    napi::sys::napi_throw(env, value);
    return nullptr;
  }
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "oneshot canceled"));
}

// Each step's arguments and its driver, read in one call (missing arguments read as undefined).
template <Result<napi_value> (Driver::*Step)(napi_env, const StepArgs&)>
Result<napi_value> driver_step(napi_env env, napi_callback_info info) {
  StepArgs args{};
  std::size_t count = args.size();
  void* driver = nullptr;
  const napi_status status =
      napi::sys::napi_get_cb_info(env, info, &count, args.data(), nullptr, &driver);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to initialize napi function call."));
  return (static_cast<Driver*>(driver)->*Step)(env, args);
}

// The steps' share of the driver; the queued first steps hold theirs.
void delete_driver(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<Driver>*>(data);
}

Result<napi_value> make_step(napi_env env, const char* name, napi_callback callback,
                             Driver* driver) {
  napi_value function = nullptr;
  napi_status status =
      napi::sys::napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, driver, &function);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  return function;
}

Result<napi_value> global_function(napi_env env, napi_value global, const char* name) {
  napi_value function = nullptr;
  napi_status status = napi::sys::napi_get_named_property(env, global, name, &function);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  return function;
}

}  // namespace

Result<void> install_load_driver(napi_env env, napi_value js_class) {
  auto failed = [](napi_status status) {
    return std::unexpected(napi::napi_failure(status, "Failed to create the load driver"));
  };
  auto driver = std::make_shared<Driver>(napi::env_state(env));
  VORNEK_TRY_VALUE(identify, make_step(env, "identify",
                                       napi::js_callback<driver_step<&Driver::identify>>,
                                       driver.get()));
  VORNEK_TRY_VALUE(entry_of, make_step(env, "entryOf",
                                       napi::js_callback<driver_step<&Driver::entry_of>>,
                                       driver.get()));
  VORNEK_TRY_VALUE(
      begin, make_step(env, "begin", napi::js_callback<driver_step<&Driver::begin>>, driver.get()));
  VORNEK_TRY_VALUE(begin_at, make_step(env, "beginAt",
                                       napi::js_callback<driver_step<&Driver::begin_at>>,
                                       driver.get()));
  VORNEK_TRY_VALUE(
      advance,
      make_step(env, "advance", napi::js_callback<driver_step<&Driver::advance>>, driver.get()));
  VORNEK_TRY_VALUE(
      hold, make_step(env, "hold", napi::js_callback<driver_step<&Driver::hold>>, driver.get()));
  // The driver lives as long as its steps, which the members keep (in one closure, so that they
  // go together), and the first steps still queued.
  auto share = std::make_unique<std::shared_ptr<Driver>>(driver);
  napi_status status =
      napi::sys::napi_add_finalizer(env, *begin, share.get(), delete_driver, nullptr, nullptr);
  if (status != napi_ok) return failed(status);
  (void)share.release();

  napi_value global = nullptr, factory = nullptr, members = nullptr;
  if ((status = napi::sys::napi_get_global(env, &global)) != napi_ok) return failed(status);
  VORNEK_TRY_VALUE(set_immediate, global_function(env, global, "setImmediate"));
  status = napi::run_source(env, kDriverSource, &factory);
  const napi_value args[] = {*identify, *entry_of, *begin,        *begin_at,
                             *advance,  *hold,     *set_immediate};
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, global, factory, std::size(args), args, &members);
  napi_value prototype = nullptr;
  if (status == napi_ok)
    status = napi::sys::napi_get_named_property(env, js_class, "prototype", &prototype);
  for (std::uint32_t i = 0; status == napi_ok && i < std::size(kDrivenMembers); ++i) {
    napi_value member = nullptr;
    status = napi::sys::napi_get_element(env, members, i, &member);
    if (status == napi_ok)
      status = napi::sys::napi_set_named_property(env, prototype, kDrivenMembers[i], member);
  }
  napi_value started = nullptr;
  if (status == napi_ok)
    status = napi::sys::napi_get_element(env, members, std::size(kDrivenMembers), &started);
  if (status != napi_ok) return failed(status);
  return driver->keep_started(env, started);
}

}  // namespace vornek::node::manager_area
