#pragma once
// The bridge from an asynchronous JavaScript entry point to its promise.
//
// The entry point converts its arguments on the JavaScript thread, then hands the native work
// (a coroutine ending in Result<T>) and its settle hook to execute_future, which returns the
// promise at once. The body runs on the task runtime; its outcome settles the promise on the
// JavaScript thread (conversion by ToNapiValue<T>), and then the hook runs. A body that ends by
// an exception is rejected by the watcher: with the exception's text when it is a fixed text
// (`throw "text"`), with "Panic in async function" otherwise.
//
//   return napi::execute_future<std::string>(env, load_model(path), napi::keep_until_settled(...));
//
// Work that ends in a callback rather than a coroutine (a run whose promise only takes its
// outcome) goes through execute_with_callback instead: the same promise and hook, and no
// coroutine frames kept for the wait. An exception out of its start rejects the promise as one
// out of a body does; the callbacks it hands on must settle the promise themselves.

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "napi/deferred.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/host_loop.hpp"

namespace vornek::napi {

namespace detail {

//! Spawns `body` on the runtime; `on_abnormal_end` runs (on a runtime thread) with the reason if
//! the body ends by an exception. A missing runtime is a broken invariant and stops the process.
void spawn_with_watcher(runtime::Awaitable<void> body,
                        std::move_only_function<void(std::string reason)> on_abnormal_end);

//! The reason a body's escaping exception gives: its text for a fixed text, else the generic one.
std::string abnormal_end_reason(const std::exception_ptr& failure);
//! What a promise is rejected with for an exception that escaped its work.
inline Error escaped_error(const std::exception_ptr& failure) {
  return Error(Status::GenericFailure, abnormal_end_reason(failure));
}

// `Void` keeps the return type dependent, so the body is only compiled where execute_future is
// instantiated: by a file that makes coroutines and has included <asio/awaitable.hpp> for them.
template <class T, class Void = void>
runtime::Awaitable<Void> settle_with(runtime::Awaitable<Result<T>> body, JsDeferred<T> deferred) {
  Result<T> outcome = co_await std::move(body);
  if (outcome) {
    std::move(deferred).resolve(std::move(*outcome));
  } else {
    std::move(deferred).reject(std::move(outcome.error()));
  }
}

}  // namespace detail

//! Creates the promise and starts `body`; the promise, or the error of creating it (the body
//! then never runs and the hook is dropped unrun).
template <class T>
Result<napi_value> execute_future(napi_env env, runtime::Awaitable<Result<T>> body,
                                  SettleHook hook = nullptr) {
  auto made = JsDeferred<T>::create(env, std::move(hook));
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  JsDeferred<T> watcher = deferred.clone();
  detail::spawn_with_watcher(
      detail::settle_with<T>(std::move(body), std::move(deferred)),
      [watcher = std::move(watcher)](std::string reason) mutable {
        std::move(watcher).reject(Error(Status::GenericFailure, std::move(reason)));
      });
  return promise;
}

//! Result<T> of `make()`, or the rejection an exception escaping it earns (as one escaping a
//! body of execute_future does).
template <class Make>
auto guarded_outcome(Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (...) {
    return std::unexpected(detail::escaped_error(std::current_exception()));
  }
}

//! execute_future for native work that settles its promise from a callback instead of a
//! coroutine: `start(deferred)` runs where a body would start (on the loop of the calling
//! thread: at once while that thread runs it, else queued). An exception escaping `start`
//! rejects the promise as one escaping a body does.
template <class T, class Start>
Result<napi_value> execute_with_callback(napi_env env, Start start, SettleHook hook = nullptr) {
  auto made = JsDeferred<T>::create(env, std::move(hook));
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  auto begin = [start = std::move(start), deferred = std::move(deferred)]() mutable {
    JsDeferred<T> watcher = deferred.clone();
    try {
      start(std::move(deferred));
    } catch (...) {
      std::move(watcher).reject(detail::escaped_error(std::current_exception()));
    }
  };
  if (runtime::HostLoop* loop = runtime::HostLoop::current()) {
    loop->dispatch(std::move(begin));
  } else {
    begin();
  }
  return promise;
}

}  // namespace vornek::napi
