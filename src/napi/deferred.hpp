#pragma once
// The promise of an asynchronous method and its settlement.
//
// JsDeferred<T>::create makes the promise on the JavaScript thread and counts it pending in its
// environment (a pending promise keeps Node running). The method's body then settles it from any
// thread with resolve() or reject(): the outcome goes to the environment's loop (host_loop.hpp),
// at once when the body runs there already, and on the JavaScript thread the value is converted
// (ToNapiValue<T>), the promise resolved or rejected, and finally the settle hook run (an
// instance method's hook releases the reference that kept `this` alive). No threadsafe function
// is made per promise.

#include <atomic>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "napi/env_state.hpp"
#include "napi/error.hpp"
#include "napi/host_loop.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! Runs once on the JavaScript thread after the promise has settled.
using SettleHook = std::move_only_function<void(napi_env env)>;

//! A settle hook that keeps `objects` alive until the promise has settled, then releases them:
//! for `this` and the object arguments whose native values the body borrows. Take it before
//! converting the arguments: dropping the hook unrun (an argument failed) releases them too.
//! A null handle fails with "referenced ptr is null" (InvalidArg), a reference that cannot be
//! made with "failed to create napi ref".
Result<SettleHook> keep_until_settled(napi_env env, std::initializer_list<napi_value> objects);

// One promise's settlement: shared by the deferred's clones, taken by the first outcome.
struct SettleHookCell {
  napi_env env = nullptr;
  napi_deferred deferred = nullptr;
  std::shared_ptr<EnvState> state;
  std::shared_ptr<runtime::HostLoop> loop;
  std::mutex lock;
  SettleHook hook;
  std::atomic<bool> posted{false};  //!< one outcome per promise, whichever clone posts first

  SettleHookCell() = default;
  SettleHookCell(const SettleHookCell&) = delete;
  SettleHookCell& operator=(const SettleHookCell&) = delete;
  // Dropped unsettled (the body never ran): the promise stays pending, but it no longer keeps
  // Node running.
  ~SettleHookCell() {
    if (posted.load(std::memory_order_acquire) || !loop) return;
    loop->dispatch([state = std::move(state)] { release_event_loop(*state); });
  }

  SettleHook take() {
    std::lock_guard guard(lock);
    return std::exchange(hook, nullptr);
  }
};

namespace detail {

// What a promise is rejected with for `error`. An exception that JavaScript code left pending
// while the outcome was made (a class constructor that threw, a throwing getter) is the reason
// instead: it must not stay pending, or the rejection itself would fail and the promise never
// settle.
inline napi_value rejection_reason(napi_env env, Error error) {
  napi_value reason = nullptr;
  bool pending = false;
  if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    sys::napi_get_and_clear_last_exception(env, &reason);
  } else {
    reason = std::move(error).to_napi_value(env);
    if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      sys::napi_get_and_clear_last_exception(env, &reason);
    }
  }
  return reason;
}

// Rejects `deferred` with the reason for `error`.
inline void reject_on_js_thread(napi_env env, napi_deferred deferred, Error error) {
  sys::napi_reject_deferred(env, deferred, rejection_reason(env, std::move(error)));
}

// `value` converted; a conversion that throws fails with the exception's text.
template <class T>
Result<napi_value> converted_outcome(napi_env env, T&& value) {
  try {
    return to_napi(env, std::forward<T>(value));
  } catch (const std::exception& e) {
    return std::unexpected(Error(Status::GenericFailure, e.what()));
  } catch (...) {
    return std::unexpected(Error(Status::GenericFailure, "unknown native exception"));
  }
}

// Converts the outcome and settles `deferred` with it (JavaScript thread).
template <class T>
void settle_deferred(napi_env env, napi_deferred deferred, std::variant<T, Error>& outcome) {
  Result<napi_value> value =
      std::holds_alternative<T>(outcome)
          ? converted_outcome(env, std::move(std::get<T>(outcome)))
          : Result<napi_value>(std::unexpected(std::move(std::get<Error>(outcome))));
  if (value) {
    napi_status status = sys::napi_resolve_deferred(env, deferred, *value);
    if (status != napi_ok)
      value = std::unexpected(napi_failure(status, "Resolve deferred value failed"));
  }
  if (!value) reject_on_js_thread(env, deferred, std::move(value.error()));
}

template <class T>
void settle_in_scope(SettleHookCell& cell, std::variant<T, Error>& outcome) {
  SettleHook hook = cell.take();
  napi_env env = cell.env;
  settle_deferred<T>(env, cell.deferred, outcome);
  release_event_loop(*cell.state);
  if (hook) {
    try {
      hook(env);
    } catch (...) {
      // The promise is settled; a failing hook has nothing left to report to.
    }
  }
}

// Settles the promise on its JavaScript thread, in a handle scope of its own (many settlements
// may run in one turn of the loop). Nothing is settled once the environment is going away.
template <class T>
void settle_on_js_thread(SettleHookCell& cell, std::variant<T, Error>& outcome) {
  if (cell.state->closing()) return;
  napi_handle_scope scope = nullptr;
  if (sys::napi_open_handle_scope(cell.env, &scope) != napi_ok) return;
  settle_in_scope<T>(cell, outcome);
  sys::napi_close_handle_scope(cell.env, scope);
}

// The outcome a settlement takes, from a Result.
template <class T>
std::variant<T, Error> outcome_of(Result<T> result) {
  if (result) return std::variant<T, Error>(std::in_place_index<0>, std::move(*result));
  return std::variant<T, Error>(std::in_place_index<1>, std::move(result.error()));
}

}  // namespace detail

//! A promise settled at once with `outcome` (JavaScript thread): for an answer already at hand,
//! which then needs no trip through the loop.
template <class T>
Result<napi_value> settled_promise(napi_env env, Result<T> outcome) {
  napi_deferred deferred;
  napi_value promise;
  napi_status status = sys::napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Create promise in JsDeferred failed"));
  std::variant<T, Error> settled = detail::outcome_of<T>(std::move(outcome));
  detail::settle_deferred<T>(env, deferred, settled);
  return promise;
}

template <class T>
class JsDeferred {
 public:
  //! The promise and its deferred. On failure no promise is returned (a promise made before the
  //! failing step stays pending and unreachable).
  static Result<std::pair<JsDeferred, napi_value>> create(napi_env env, SettleHook hook = nullptr) {
    std::shared_ptr<EnvState> state = env_state(env);
    if (!state->host_loop)
      return std::unexpected(Error(Status::GenericFailure, "Create promise in JsDeferred failed"));
    napi_deferred deferred;
    napi_value promise;
    napi_status status = sys::napi_create_promise(env, &deferred, &promise);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "Create promise in JsDeferred failed"));
    auto cell = std::make_shared<SettleHookCell>();
    cell->env = env;
    cell->deferred = deferred;
    cell->loop = state->host_loop;
    cell->hook = std::move(hook);
    hold_event_loop(*state);
    cell->state = std::move(state);
    return std::pair{JsDeferred(std::move(cell)), promise};
  }

  JsDeferred(JsDeferred&&) noexcept = default;
  JsDeferred& operator=(JsDeferred&&) noexcept = default;

  //! Another handle on the same promise (for a watcher task); only one outcome is ever posted.
  JsDeferred clone() const { return JsDeferred(cell_); }

  void resolve(T value) && {
    post(std::variant<T, Error>(std::in_place_index<0>, std::move(value)));
  }
  void reject(Error error) && {
    post(std::variant<T, Error>(std::in_place_index<1>, std::move(error)));
  }

  //! Settles with the Result<T> that `make()` gives, made on the environment's loop in a turn of
  //! its own (queued even from the loop's thread): where a task awaiting the outcome would have
  //! resumed. `make` must not throw.
  template <class Make>
  void settle_queued(Make make) && {
    if (!cell_ || cell_->posted.exchange(true, std::memory_order_acq_rel)) return;
    auto cell = std::move(cell_);
    runtime::HostLoop& loop = *cell->loop;
    // Unrun when the environment is going away: the work is only freed.
    loop.post([cell = std::move(cell), make = std::move(make)]() mutable {
      std::variant<T, Error> outcome = detail::outcome_of<T>(make());
      detail::settle_on_js_thread<T>(*cell, outcome);
    });
  }

  //! Resolves with a value that JavaScript made already, at once (JavaScript thread, while
  //! `value` is valid): what resolve() does for a value it converts, without the conversion.
  void resolve_with(napi_env env, napi_value value) && {
    if (!cell_ || cell_->posted.exchange(true, std::memory_order_acq_rel)) return;
    auto cell = std::move(cell_);
    if (cell->state->closing()) return;
    SettleHook hook = cell->take();
    if (napi_status status = sys::napi_resolve_deferred(env, cell->deferred, value);
        status != napi_ok) {
      detail::reject_on_js_thread(env, cell->deferred,
                                  napi_failure(status, "Resolve deferred value failed"));
    }
    release_event_loop(*cell->state);
    if (hook) {
      try {
        hook(env);
      } catch (...) {
        // The promise is settled; a failing hook has nothing left to report to.
      }
    }
  }

 private:
  explicit JsDeferred(std::shared_ptr<SettleHookCell> cell) : cell_(std::move(cell)) {}

  void post(std::variant<T, Error> outcome) {
    if (!cell_ || cell_->posted.exchange(true, std::memory_order_acq_rel))
      return;  // settled already
    auto cell = std::move(cell_);
    runtime::HostLoop& loop = *cell->loop;
    // Unrun when the environment is going away: the outcome is only freed.
    loop.dispatch([cell = std::move(cell), outcome = std::move(outcome)]() mutable {
      detail::settle_on_js_thread<T>(*cell, outcome);
    });
  }

  std::shared_ptr<SettleHookCell> cell_;
};

}  // namespace vornek::napi
