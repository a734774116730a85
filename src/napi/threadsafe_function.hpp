#pragma once
// JavaScript functions that native code holds and calls from any thread.
//
// A ThreadsafeFunction<V> is made on the JavaScript thread from a function value and an argument
// builder (how a V becomes the call's arguments); copies share one Node-API threadsafe function,
// released by the last copy. call() queues a call and forgets it; call_with_result() queues a
// call whose outcome, read by a result reader on the JavaScript thread, comes back over a
// one-shot channel. Functions are made weak (they never keep Node running) unless asked to be
// referenced. Once Node has finalized the function (its environment is gone), calls drop their
// values and report Closing.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "napi/error.hpp"
#include "napi/threadsafe_function_handle.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::napi {

enum class ThreadsafeMode { Weak, Referenced };

//! Builds the arguments of one call from its value (JavaScript thread).
template <class V>
using ArgumentBuilder = Result<std::vector<napi_value>> (*)(napi_env env, V& value);

//! Reads what the function returned into R (JavaScript thread). `returned` is null when the call
//! failed without an exception.
template <class R>
using ResultReader = Result<R> (*)(napi_env env, napi_value returned);

namespace detail {

// A Barrier call runs no JavaScript: it only reports, through its completion, that every call
// queued before it has run.
enum class ThreadsafeCallKind : unsigned char { Plain = 0, WithCompletion = 1, Barrier = 2 };

//! Receives the outcome of a WithCompletion call: the returned value, or the error the function
//! threw.
using CallCompletion = std::move_only_function<void(napi_env env, Result<napi_value> returned)>;

template <class V>
struct ThreadsafeCallPayload {
  V value;
  ThreadsafeCallKind kind;
  CallCompletion completion;
  ArgumentBuilder<V> build;
};

//! The error of a function that threw during a call whose outcome is awaited: status
//! PendingException, the exception's text and stack as reason, its cause, and the exception
//! itself (so it comes back unchanged when the error returns to JavaScript).
Error error_from_thrown(napi_env env, napi_value exception);

//! Raises `error` in JavaScript as an uncaught exception; returns napi_fatal_exception's status.
napi_status raise_uncaught(napi_env env, Error error);

template <class V>
void call_js(napi_env env, napi_value function, void* /*context*/, void* data) {
  std::unique_ptr<ThreadsafeCallPayload<V>> payload(static_cast<ThreadsafeCallPayload<V>*>(data));
  // Without an environment or function the function is being torn down: nothing is called, and a
  // waiting caller sees its channel closed.
  if (env == nullptr || function == nullptr || payload == nullptr) return;
  V value = std::move(payload->value);
  ThreadsafeCallKind kind = payload->kind;
  CallCompletion completion = std::move(payload->completion);
  ArgumentBuilder<V> build = payload->build;
  payload.reset();
  if (kind == ThreadsafeCallKind::Barrier) {
    try {
      completion(env, nullptr);
    } catch (...) {
      // A completion only sends over its channel; nothing of it can reach JavaScript.
    }
    return;
  }

  napi_value receiver = nullptr;
  sys::napi_get_null(env, &receiver);
  Result<std::vector<napi_value>> args = std::unexpected(Error(Status::GenericFailure));
  try {
    args = build(env, value);
  } catch (const std::exception& e) {
    args = std::unexpected(Error(Status::GenericFailure, e.what()));
  } catch (...) {
    args = std::unexpected(Error(Status::GenericFailure));
  }
  if (!args) {
    napi_status raised =
        raise_uncaught(env, Error(args.error().status, std::move(args.error().reason)));
    report_call_failure(raised, env);
    return;
  }
  napi_value returned = nullptr;
  napi_status status =
      sys::napi_call_function(env, receiver, function, args->size(), args->data(), &returned);
  if (kind == ThreadsafeCallKind::WithCompletion) {
    Result<napi_value> outcome = returned;
    if (status == napi_pending_exception) {
      napi_value exception = nullptr;
      sys::napi_get_and_clear_last_exception(env, &exception);
      outcome = std::unexpected(error_from_thrown(env, exception));
      status = napi_ok;  // handed to the caller, not raised again
    } else if (status != napi_ok) {
      outcome = nullptr;
    }
    try {
      completion(env, std::move(outcome));
    } catch (...) {
      // A completion only sends over its channel; nothing of it can reach JavaScript.
    }
  }
  report_call_failure(status, env);
}

}  // namespace detail

template <class V>
class ThreadsafeFunction {
 public:
  //! Makes the threadsafe function of `function` (JavaScript thread).
  static Result<ThreadsafeFunction> create(napi_env env, napi_value function,
                                           ArgumentBuilder<V> build,
                                           ThreadsafeMode mode = ThreadsafeMode::Weak) {
    napi_value name;
    napi_status status =
        sys::napi_create_string_utf8(env, "vornek_threadsafe_function", NAPI_AUTO_LENGTH, &name);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "Create string utf8 in ThreadsafeFunction::create failed"));
    }
    auto [handle, created] = ThreadsafeFunctionHandle::create(
        env, {.function = function, .resource_name = name, .call_js = detail::call_js<V>});
    if (created != napi_ok) {
      return std::unexpected(
          napi_failure(created, "Create threadsafe function in ThreadsafeFunction::create failed"));
    }
    if (mode == ThreadsafeMode::Weak) {
      status = handle->unref(env);
      // The handle goes here and releases the function just made.
      if (status != napi_ok)
        return std::unexpected(
            napi_failure(status, "Unref threadsafe function failed in Weak mode"));
    }
    return ThreadsafeFunction(std::move(handle), build);
  }

  //! Queues one call; Ok when queued, Closing when the function is gone (the value is dropped).
  Status call(V value, napi_threadsafe_function_call_mode mode) const {
    auto status = queue(
        new detail::ThreadsafeCallPayload<V>{std::move(value), detail::ThreadsafeCallKind::Plain,
                                             nullptr, build_},
        mode);
    return status ? map_status(*status) : Status::Closing;
  }

  //! Queues one call whose returned value `read` converts to R on the JavaScript thread. The
  //! receiver gets R, the error the call produced, or nothing when the call was discarded.
  template <class R>
  runtime::OneshotReceiver<Result<R>> call_with_result(V value, ResultReader<R> read) const {
    auto [tx, rx] = runtime::oneshot<Result<R>>();
    auto sender = std::make_shared<runtime::OneshotSender<Result<R>>>(std::move(tx));
    detail::CallCompletion completion = [sender, read](napi_env env, Result<napi_value> returned) {
      if (!returned) {
        sender->send(std::unexpected(std::move(returned.error())));
        return;
      }
      sender->send(read(env, *returned));
    };
    auto* payload = new detail::ThreadsafeCallPayload<V>{std::move(value),
                                                         detail::ThreadsafeCallKind::WithCompletion,
                                                         std::move(completion), build_};
    std::optional<napi_status> queued = queue(payload, napi_tsfn_nonblocking);
    if (!queued || *queued != napi_ok) {
      // Nothing was queued: answer at once. An aborted function reports Closing without text.
      auto [failed_tx, failed_rx] = runtime::oneshot<Result<R>>();
      failed_tx.send(std::unexpected(
          !queued ? Error(Status::Closing)
                  : napi_failure(*queued, "Threadsafe function call_async_catch failed")));
      return std::move(failed_rx);
    }
    return std::move(rx);
  }

  //! call_with_result, awaited by a task: R, the call's error, or "Receive value from threadsafe
  //! function sender failed" when the call was discarded (its environment went away).
  template <class R>
  runtime::Awaitable<Result<R>> call_async(V value, ResultReader<R> read) const {
    std::optional<Result<R>> received = co_await call_with_result<R>(std::move(value), read).recv();
    if (!received) {
      co_return std::unexpected(
          Error(Status::GenericFailure, "Receive value from threadsafe function sender failed"));
    }
    co_return std::move(*received);
  }

  //! Completes once every call queued before it has run on the JavaScript thread, or at once
  //! when the function is gone (nothing more of it will run then). Calls nothing itself: a
  //! caller that must not act before its queued calls have been seen waits here.
  // `Void` keeps the coroutine a template, compiled only by files that include Asio's awaitable.
  template <class Void = void>
  runtime::Awaitable<Void> drained() const
    requires std::default_initializable<V>
  {
    auto [tx, rx] = runtime::oneshot<bool>();
    auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(tx));
    detail::CallCompletion completion = [sender](napi_env, Result<napi_value>) {
      sender->send(true);
    };
    auto* payload = new detail::ThreadsafeCallPayload<V>{
        V{}, detail::ThreadsafeCallKind::Barrier, std::move(completion), build_};
    // Blocking mode on an unbounded queue never waits; a refused call leaves nothing to wait
    // for, and a discarded one closes the channel.
    std::optional<napi_status> queued = queue(payload, napi_tsfn_blocking);
    if (!queued || *queued != napi_ok) co_return;
    co_await rx.recv();
  }

  bool aborted() const { return handle_->aborted(); }

 private:
  ThreadsafeFunction(std::shared_ptr<ThreadsafeFunctionHandle> handle, ArgumentBuilder<V> build)
      : handle_(std::move(handle)), build_(build) {}

  // The status of the queueing, or nullopt when the function was already finalized.
  std::optional<napi_status> queue(detail::ThreadsafeCallPayload<V>* payload,
                                   napi_threadsafe_function_call_mode mode) const {
    std::optional<napi_status> status = handle_->call(payload, mode);
    if (!status || *status != napi_ok) delete payload;  // not queued: freed here, not leaked
    return status;
  }

  std::shared_ptr<ThreadsafeFunctionHandle> handle_;
  ArgumentBuilder<V> build_;
};

}  // namespace vornek::napi
