#pragma once
// Calls of a JavaScript callback whose promise a native task awaits: the callback gets one
// argument and `this` = null (or whatever a caller of its own passes), what it returns is followed
// as a promise, and the task gets the converted fulfilment value or the stage at which the
// exchange failed, so that each caller words its own messages (a custom provider's host methods,
// a custom content store's callbacks, a control-plane worker's assignment handler).
//
// The call goes through a JsCallee: made at once when the task runs on the callback's JavaScript
// thread, queued there otherwise. Nothing of a failed call reaches Node as an uncaught exception:
// a throwing callback, an argument that cannot be built, a returned value without a callable
// `then` all become the dispatch failure of that one call.

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "napi/error.hpp"
#include "napi/guarded_call.hpp"
#include "napi/js_callee.hpp"
#include "napi/values/promise.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::napi {

//! Where an awaited call failed.
enum class PromiseCallStage {
  Dispatch,   //!< not called, threw, or returned no promise; or the call was dropped unanswered
  Raised,     //!< the promise rejected, or its value could not be converted
  Unsettled,  //!< the promise was collected without settling: it never will
};

struct PromiseCallFailure {
  PromiseCallStage stage;
  Error error;  //!< for Unsettled a bare GenericFailure: the caller says what happened
};

//! Builds the one argument of a call from its value (JavaScript thread).
template <class V>
using PromiseArgumentBuilder = Result<napi_value> (*)(napi_env env, V& value);

//! Makes a call of another shape with its value (JavaScript thread), for a callback that takes
//! more than one argument or another `this`: what it returned, as call_for_promise answers.
template <class V>
using PromiseCaller = Result<PromiseRaw> (*)(napi_env env, napi_value function, V& value);

//! Calls `function` with `argument` and `this` = null (JavaScript thread): what it returned, to be
//! followed as a promise, or the error it threw (a failed call without an exception is a bare
//! GenericFailure). Whether it is a promise shows when one follows it.
Result<PromiseRaw> call_for_promise(napi_env env, napi_value function, napi_value argument);
//! The same with `receiver` as `this` and any number of arguments.
Result<PromiseRaw> call_for_promise(napi_env env, napi_value function, napi_value receiver,
                                    std::span<const napi_value> arguments);

namespace detail {

template <class V, class T>
struct PromiseCallPayload {
  V value;
  PromiseArgumentBuilder<V> build;  //!< null when `caller` makes the call
  PromiseCaller<V> caller;
  ResolvedConverter<T> convert;
  runtime::OneshotSender<Result<PromiseReceiver<T>>> reply;
};

template <class V, class T>
Result<PromiseRaw> make_call(napi_env env, napi_value function, PromiseCallPayload<V, T>& call) {
  if (call.caller != nullptr) return call.caller(env, function, call.value);
  auto argument = call.build(env, call.value);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return call_for_promise(env, function, *argument);
}

template <class V, class T>
Result<PromiseReceiver<T>> call_and_follow(napi_env env, napi_value function,
                                           PromiseCallPayload<V, T>& call) {
  auto returned = make_call(env, function, call);
  if (!returned) return std::unexpected(std::move(returned.error()));
  return returned->template then_catch<T>(call.convert);
}

template <class V, class T>
void promise_call_js(napi_env env, napi_value function, void* /*context*/, void* data) {
  std::unique_ptr<PromiseCallPayload<V, T>> call(static_cast<PromiseCallPayload<V, T>*>(data));
  // Torn down: dropping the payload closes the reply channel, which the task reports.
  if (env == nullptr || function == nullptr || call == nullptr) return;
  Result<PromiseReceiver<T>> following = guarded_js_call<PromiseReceiver<T>>(
      env, [&] { return call_and_follow(env, function, *call); });
  auto reply = std::move(call->reply);
  call.reset();  // the argument's value goes before the reply wakes the task
  (void)reply.send(std::move(following));
}

//! After a call: when that call found the environment stopping and ended the loop this task runs
//! on, suspends for good (the ended loop destroys the task instead of resuming it).
runtime::Awaitable<void> give_back_if_loop_ended();

//! "Receive value from threadsafe function sender failed": the call was dropped unanswered.
Error call_dropped_error();

template <class V, class T>
runtime::Awaitable<std::expected<T, PromiseCallFailure>> await_promise_call(
    std::shared_ptr<const JsCallee> callee, std::unique_ptr<PromiseCallPayload<V, T>> call,
    runtime::OneshotReceiver<Result<PromiseReceiver<T>>> replies) {
  using Failure = std::unexpected<PromiseCallFailure>;
  if (auto failed = callee->call(call.get()))
    co_return Failure({PromiseCallStage::Dispatch, std::move(*failed)});
  (void)call.release();  // promise_call_js owns it now
  callee.reset();
  co_await give_back_if_loop_ended();

  auto replying = replies.recv();
  std::optional<Result<PromiseReceiver<T>>> reply = co_await std::move(replying);
  if (!reply) co_return Failure({PromiseCallStage::Dispatch, call_dropped_error()});
  if (!*reply) co_return Failure({PromiseCallStage::Dispatch, std::move(reply->error())});

  auto settling = (*reply)->recv();
  std::optional<Result<T>> settled = co_await std::move(settling);
  if (!settled) co_return Failure({PromiseCallStage::Unsettled, Error(Status::GenericFailure)});
  if (!*settled) co_return Failure({PromiseCallStage::Raised, std::move(settled->error())});
  T value = std::move(**settled);
  co_return value;
}

}  // namespace detail

//! A callback called with one V each time, its fulfilment value converted to T. Copies share
//! the callback; it never keeps Node running.
template <class V, class T>
class PromiseCallee {
 public:
  //! Wraps `function` (JavaScript thread); fails as creating a threadsafe function does (a value
  //! that is not a function fails there).
  static Result<PromiseCallee> create(napi_env env, napi_value function,
                                      PromiseArgumentBuilder<V> build,
                                      ResolvedConverter<T> convert) {
    auto callee = JsCallee::create(env, function, detail::promise_call_js<V, T>);
    if (!callee) return std::unexpected(std::move(callee.error()));
    return PromiseCallee(std::move(*callee), build, nullptr, convert);
  }
  //! The same for a callback that `caller` calls its own way.
  static Result<PromiseCallee> create(napi_env env, napi_value function, PromiseCaller<V> caller,
                                      ResolvedConverter<T> convert) {
    auto callee = JsCallee::create(env, function, detail::promise_call_js<V, T>);
    if (!callee) return std::unexpected(std::move(callee.error()));
    return PromiseCallee(std::move(*callee), nullptr, caller, convert);
  }

  //! Calls the callback with `value` and awaits its promise (any thread of the task runtime).
  runtime::Awaitable<std::expected<T, PromiseCallFailure>> call(V value) const {
    auto [reply_tx, reply_rx] = runtime::oneshot<Result<PromiseReceiver<T>>>();
    auto payload =
        std::make_unique<detail::PromiseCallPayload<V, T>>(detail::PromiseCallPayload<V, T>{
            std::move(value), build_, caller_, convert_, std::move(reply_tx)});
    return detail::await_promise_call<V, T>(callee_, std::move(payload), std::move(reply_rx));
  }

  //! The callback, for a caller on its JavaScript thread that calls it at once itself (see
  //! JsCallee::function_here); null elsewhere.
  napi_value function_here() const { return callee_->function_here(); }

 private:
  PromiseCallee(std::shared_ptr<const JsCallee> callee, PromiseArgumentBuilder<V> build,
                PromiseCaller<V> caller, ResolvedConverter<T> convert)
      : callee_(std::move(callee)), build_(build), caller_(caller), convert_(convert) {}

  std::shared_ptr<const JsCallee> callee_;
  PromiseArgumentBuilder<V> build_;
  PromiseCaller<V> caller_;
  ResolvedConverter<T> convert_;
};

}  // namespace vornek::napi
