#pragma once
// The promise of an asynchronous method and its settlement.
//
// JsDeferred<T>::create makes the promise on the JavaScript thread together with a threadsafe
// function of its own (referenced: a pending promise keeps Node running). The method's body then
// settles it from any thread with resolve() or reject(); the outcome travels as one heap record
// through that function's queue, and on the JavaScript thread the value is converted
// (ToNapiValue<T>), the function released, the promise resolved or rejected, and finally the
// settle hook run (an instance method's hook releases the reference that kept `this` alive).

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "napi/error.hpp"
#include "napi/threadsafe_function_handle.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! Runs once on the JavaScript thread after the promise has settled.
using SettleHook = std::move_only_function<void(napi_env env)>;

struct SettleHookCell {
  std::mutex lock;
  SettleHook hook;
  std::atomic<bool> posted{false};  //!< one outcome per promise, whichever clone posts first

  SettleHook take() {
    std::lock_guard guard(lock);
    return std::exchange(hook, nullptr);
  }
};

namespace detail {

template <class T>
struct SettlementRecord {
  std::variant<T, Error> outcome;
  std::shared_ptr<SettleHookCell> cell;
  std::shared_ptr<ThreadsafeFunctionHandle> tsfn;
};

// Rejects `deferred`. An exception that JavaScript code left pending while the outcome was made
// (a class constructor that threw, a throwing getter) is the rejection reason instead: it must
// not stay pending, or the rejection itself would fail and the promise never settle.
inline void reject_on_js_thread(napi_env env, napi_deferred deferred, Error error) {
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
  sys::napi_reject_deferred(env, deferred, reason);
}

template <class T>
void settle_on_js_thread(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  std::unique_ptr<SettlementRecord<T>> record(static_cast<SettlementRecord<T>*>(data));
  // Without an environment the function is being torn down: nothing can be settled, the record
  // is only freed.
  if (env == nullptr || record == nullptr) return;
  auto deferred = static_cast<napi_deferred>(context);

  SettleHook hook = record->cell ? record->cell->take() : nullptr;

  Result<napi_value> value = std::unexpected(Error(Status::GenericFailure));
  try {
    value = std::holds_alternative<T>(record->outcome)
                ? to_napi(env, std::move(std::get<T>(record->outcome)))
                : Result<napi_value>(std::unexpected(std::move(std::get<Error>(record->outcome))));
  } catch (const std::exception& e) {
    value = std::unexpected(Error(Status::GenericFailure, e.what()));
  } catch (...) {
    value = std::unexpected(Error(Status::GenericFailure, "unknown native exception"));
  }

  if (auto released = record->tsfn->release_now(); released && *released != napi_ok) {
    value = std::unexpected(
        napi_failure(*released, "Release threadsafe function in JsDeferred failed"));
  }

  if (value) {
    napi_status status = sys::napi_resolve_deferred(env, deferred, *value);
    if (status != napi_ok)
      value = std::unexpected(napi_failure(status, "Resolve deferred value failed"));
  }
  if (!value) reject_on_js_thread(env, deferred, std::move(value.error()));
  if (hook) {
    try {
      hook(env);
    } catch (...) {
      // The promise is settled; a failing hook has nothing left to report to.
    }
  }
}

}  // namespace detail

template <class T>
class JsDeferred {
 public:
  //! The promise and its deferred. On failure no promise is returned (a promise made before the
  //! failing step stays pending and unreachable).
  static Result<std::pair<JsDeferred, napi_value>> create(napi_env env, SettleHook hook = nullptr) {
    napi_deferred deferred;
    napi_value promise;
    napi_status status = sys::napi_create_promise(env, &deferred, &promise);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "Create promise in JsDeferred failed"));
    napi_value name;
    // The resource name's length counts its terminating NUL, as the name always has.
    status = sys::napi_create_string_utf8(env, "napi_resolve_deferred", 22, &name);
    if (status != napi_ok)
      return std::unexpected(
          napi_failure(status, "Create async resource name in JsDeferred failed"));
    auto [handle, created] = ThreadsafeFunctionHandle::create(
        env,
        {.resource_name = name, .context = deferred, .call_js = detail::settle_on_js_thread<T>});
    if (created != napi_ok) {
      return std::unexpected(
          napi_failure(created, "Create threadsafe function in JsDeferred failed"));
    }
    auto cell = std::make_shared<SettleHookCell>();
    cell->hook = std::move(hook);
    return std::pair{JsDeferred(std::move(handle), std::move(cell)), promise};
  }

  JsDeferred(JsDeferred&&) noexcept = default;
  JsDeferred& operator=(JsDeferred&&) noexcept = default;

  //! Another handle on the same promise (for a watcher task); only one outcome is ever posted.
  JsDeferred clone() const { return JsDeferred(tsfn_, cell_); }

  void resolve(T value) && {
    post(std::variant<T, Error>(std::in_place_index<0>, std::move(value)));
  }
  void reject(Error error) && {
    post(std::variant<T, Error>(std::in_place_index<1>, std::move(error)));
  }

 private:
  JsDeferred(std::shared_ptr<ThreadsafeFunctionHandle> tsfn, std::shared_ptr<SettleHookCell> cell)
      : tsfn_(std::move(tsfn)), cell_(std::move(cell)) {}

  void post(std::variant<T, Error> outcome) {
    if (!cell_ || cell_->posted.exchange(true, std::memory_order_acq_rel))
      return;  // settled already
    auto tsfn = std::move(tsfn_);
    auto* record = new detail::SettlementRecord<T>{std::move(outcome), std::move(cell_), tsfn};
    std::optional<napi_status> queued = tsfn->call(record, napi_tsfn_blocking);
    // A record Node will not take (the environment is closing) is freed here, not leaked.
    if (!queued || *queued != napi_ok) delete record;
  }

  std::shared_ptr<ThreadsafeFunctionHandle> tsfn_;
  std::shared_ptr<SettleHookCell> cell_;
};

}  // namespace vornek::napi
