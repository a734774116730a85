#pragma once
// Awaiting promises that JavaScript callbacks return.
//
// then_catch() hangs two JavaScript functions on the promise, "then" and "catch" (the catch is
// attached to the promise that then() returned, so it also sees a then callback that throws).
// Whichever runs first sends the outcome over a one-shot channel to the waiting native task:
// the converted value, or a binding error made from the rejection reason. When both functions
// are collected without having run (the promise never settled), the channel closes empty.

#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "napi/host_loop.hpp"
#include "napi/values/json.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::napi {

//! The waiting end of an awaited promise: a converted value or an error; nullopt when the
//! channel closed without an outcome.
template <class T>
using PromiseReceiver = runtime::OneshotReceiver<Result<T>>;

//! Converts a resolved value to T (JavaScript thread).
template <class T>
using ResolvedConverter = Result<T> (*)(napi_env env, napi_value value);

class PromiseRaw {
 public:
  PromiseRaw(napi_env env, napi_value promise) : env_(env), promise_(promise) {}

  napi_value value() const { return promise_; }

  template <class T>
  Result<PromiseReceiver<T>> then_catch(ResolvedConverter<T> convert) const;

  //! The resolved value as JSON.
  Result<PromiseReceiver<JsonValue>> then_catch_json() const;
  //! undefined and null resolve to nullopt; anything else as JSON.
  Result<PromiseReceiver<std::optional<JsonValue>>> then_catch_opt_json() const;
  //! The resolved value is ignored.
  Result<PromiseReceiver<std::monostate>> then_catch_void() const;
  Result<PromiseReceiver<bool>> then_catch_bool() const;

  //! Marks the promise's rejection as handled (promise.catch(() => {})).
  Result<void> ignore_rejection() const;

 private:
  // Attaches `on_then`/`on_catch` built for the channel; both hold one share of `cell`.
  Result<void> attach(napi_callback on_then, void* then_data, napi_finalize then_finalize,
                      napi_callback on_catch, void* catch_data, napi_finalize catch_finalize) const;

  napi_env env_;
  napi_value promise_;
};

namespace detail {

// The sending side shared by the then and catch functions of one attachment; the first
// callback to run takes it. JavaScript thread only.
template <class T>
struct SenderCell {
  std::optional<runtime::OneshotSender<Result<T>>> sender;
};

// The data of one of the two functions, owned by the function: freed when it is collected.
template <class T>
struct CallbackRecord {
  std::shared_ptr<SenderCell<T>> cell;
  ResolvedConverter<T> convert = nullptr;
};

template <class T>
void delete_record(napi_env, void* data, void*) {
  delete static_cast<CallbackRecord<T>*>(data);
}

template <class T>
void send(CallbackRecord<T>& record, Result<T> outcome) {
  if (!record.cell->sender) return;
  auto sender = std::move(*record.cell->sender);
  record.cell->sender.reset();
  sender.send(std::move(outcome));  // dropped when the waiting side is gone
}

template <class T>
napi_value then_callback_body(napi_env env, napi_callback_info info) {
  // The task waiting for this outcome goes on here, before the callback returns.
  LoopScope loop_scope;
  std::size_t argc = 1;
  napi_value arg = nullptr;
  void* data = nullptr;
  napi_status status = sys::napi_get_cb_info(env, info, &argc, &arg, nullptr, &data);
  if (status != napi_ok) {
    Error::throw_and_log(env, napi_failure(status, "Get callback info from then callback failed"),
                         "Error in Promise.then");
    return nullptr;
  }
  auto& record = *static_cast<CallbackRecord<T>*>(data);
  auto value = record.convert(env, arg);
  if (!value) {
    // Rejects the promise then() returned; the catch function delivers it to the waiting task.
    Error::throw_and_log(env, std::move(value.error()), "Error in Promise.then");
    return nullptr;
  }
  send(record, Result<T>(std::move(*value)));
  auto undefined = get_undefined(env);
  if (!undefined) {
    Error::throw_and_log(env, std::move(undefined.error()), "Error in Promise.then");
    return nullptr;
  }
  return *undefined;
}

template <class T>
napi_value catch_callback_body(napi_env env, napi_callback_info info) {
  LoopScope loop_scope;
  std::size_t argc = 1;
  napi_value reason = nullptr;
  void* data = nullptr;
  napi_status status = sys::napi_get_cb_info(env, info, &argc, &reason, nullptr, &data);
  if (status != napi_ok) {
    Error::throw_and_log(env, napi_failure(status, "Get callback info from catch callback failed"),
                         "Error in Promise.catch");
    return nullptr;
  }
  auto& record = *static_cast<CallbackRecord<T>*>(data);
  if (record.cell->sender)
    send(record, Result<T>(std::unexpected(Error::from_js_value(env, reason))));
  auto undefined = get_undefined(env);
  if (!undefined) {
    Error::throw_and_log(env, std::move(undefined.error()), "Error in Promise.catch");
    return nullptr;
  }
  return *undefined;
}

// No C++ exception may cross into Node: one escaping a body rejects the chained promise.
template <class T>
napi_value then_callback(napi_env env, napi_callback_info info) noexcept {
  try {
    return then_callback_body<T>(env, info);
  } catch (const std::exception& e) {
    Error::throw_and_log(env, Error(Status::GenericFailure, e.what()), "Error in Promise.then");
  } catch (...) {
    Error::throw_and_log(env, Error(Status::GenericFailure), "Error in Promise.then");
  }
  return nullptr;
}

template <class T>
napi_value catch_callback(napi_env env, napi_callback_info info) noexcept {
  try {
    return catch_callback_body<T>(env, info);
  } catch (const std::exception& e) {
    Error::throw_and_log(env, Error(Status::GenericFailure, e.what()), "Error in Promise.catch");
  } catch (...) {
    Error::throw_and_log(env, Error(Status::GenericFailure), "Error in Promise.catch");
  }
  return nullptr;
}

}  // namespace detail

template <class T>
Result<PromiseReceiver<T>> PromiseRaw::then_catch(ResolvedConverter<T> convert) const {
  auto [sender, receiver] = runtime::oneshot<Result<T>>();
  auto cell = std::make_shared<detail::SenderCell<T>>();
  cell->sender.emplace(std::move(sender));
  auto* then_record = new detail::CallbackRecord<T>{cell, convert};
  auto* catch_record = new detail::CallbackRecord<T>{std::move(cell), convert};
  auto attached = attach(detail::then_callback<T>, then_record, detail::delete_record<T>,
                         detail::catch_callback<T>, catch_record, detail::delete_record<T>);
  if (!attached) return std::unexpected(std::move(attached.error()));
  return std::move(receiver);
}

}  // namespace vornek::napi
