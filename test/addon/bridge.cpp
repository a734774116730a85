// Exports that go through the asynchronous bridge and through threadsafe functions.
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "napi/async_iterator.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::Error;
using napi::from_napi;
using napi::JsonValue;
using napi::to_napi;

// Takes its value by value, so that it lives in the coroutine frame after the exporting call has
// returned. The body never suspends.
asio::awaitable<Result<JsonValue>> echo_body(JsonValue value) {
  co_return value;
}

// The error travels as an ordinary result, in contrast to panicking_body, which throws.
asio::awaitable<Result<napi::Undefined>> failing_body(Error error) {
  co_return std::unexpected(std::move(error));
}

asio::awaitable<Result<napi::Undefined>> panicking_body(bool fixed) {
  // A bare string literal is thrown as const char*, so a handler for std::exception does not catch
  // it; the bridge meets both kinds through the flag.
  if (fixed) throw "the body gave up";
  // The message is built on the heap and reads "composed at run time: 42".
  throw std::runtime_error("composed at run time: " + std::to_string(42));
  // Never reached, but it makes the function a coroutine. Without it the throw would happen in the
  // call itself, inside js_async_panic, and not in the awaited body.
  co_return napi::Undefined{};
}

// asyncEcho(value): a body that is done at once.
Result<napi_value> js_async_echo(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Converted now, on the JavaScript thread, because a napi_value must not be used after this call
  // or from another thread. A failed conversion is returned before any promise is made.
  auto value = from_napi<JsonValue>(env, call->args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return napi::execute_future<JsonValue>(env, echo_body(std::move(*value)));
}

// asyncFail(spec): a body that ends with the described error.
Result<napi_value> js_async_fail(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = error_from_spec(env, call->args[0]);
  if (!error) return std::unexpected(std::move(error.error()));
  return napi::execute_future<napi::Undefined>(env, failing_body(std::move(*error)));
}

// asyncPanic(fixed): a body that throws a fixed text, or a composed exception.
Result<napi_value> js_async_panic(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto fixed = from_napi<bool>(env, call->args[0]);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  // The call only creates the coroutine; the throw comes when the body is run.
  return napi::execute_future<napi::Undefined>(env, panicking_body(*fixed));
}

// asyncWithHook(onHook, fail): settles (or fails), then the hook calls onHook().
Result<napi_value> js_async_with_hook(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto fail = from_napi<bool>(env, call->args[1]);
  if (!fail) return std::unexpected(std::move(fail.error()));
  napi_status status;
  // The argument's handle ends with this call, so a reference keeps the function alive until the
  // hook runs.
  napi::JsRef on_hook = napi::JsRef::create(env, call->args[0], napi::RefKind::Value, &status);
  if (!on_hook) return std::unexpected(napi::napi_failure(status, "Failed to keep the hook"));
  // The hook owns the reference and uses the environment it is given, not the one of the exporting
  // call.
  napi::SettleHook hook = [on_hook = std::move(on_hook)](napi_env env) mutable {
    napi_value fn;
    // If the function can't be fetched, the hook ends quietly; by then it has no promise to report
    // to.
    if (napi::sys::napi_get_reference_value(env, on_hook.get(), &fn) != napi_ok) return;
    napi_value undefined = *napi::get_undefined(env);
    napi_value ignored;
    napi::sys::napi_call_function(env, undefined, fn, 0, nullptr, &ignored);
  };
  // Two calls are needed because the result types differ: Undefined for the failing body,
  // JsonValue for the settled one. Both pass the same hook.
  if (*fail) {
    return napi::execute_future<napi::Undefined>(
        env, failing_body(Error(napi::Status::InvalidArg, "failed")), std::move(hook));
  }
  return napi::execute_future<JsonValue>(env, echo_body("settled"), std::move(hook));
}

// Threadsafe functions: the payload of a flood call is (thread, sequence).
struct Mark {
  std::uint32_t thread;
  // Starts at 0 for each thread, so the receiver can check order and gaps per thread.
  std::uint32_t sequence;
};

// Turns one queued mark into the two JavaScript arguments, in the order (thread, sequence). It
// needs an environment, so it belongs on the JavaScript thread, while the callers pass plain
// numbers.
Result<std::vector<napi_value>> mark_arguments(napi_env env, Mark& mark) {
  auto thread = to_napi(env, mark.thread);
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto sequence = to_napi(env, mark.sequence);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return std::vector<napi_value>{*thread, *sequence};
}

// The whole JSON value becomes a single argument, even when it is an array.
Result<std::vector<napi_value>> json_arguments(napi_env env, JsonValue& value) {
  auto converted = to_napi(env, value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::vector<napi_value>{*converted};
}

// flood(fn, threads, perThread): that many native threads call fn(thread, sequence) each;
// resolves with the number of calls queued once all threads are done.
Result<napi_value> js_flood(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto threads = from_napi<std::uint32_t>(env, call->args[1]);
  auto per_thread = from_napi<std::uint32_t>(env, call->args[2]);
  // Both counts are tested together, so a bad one of either kind gives the same error.
  if (!threads || !per_thread)
    return std::unexpected(Error(napi::Status::InvalidArg, "counts expected"));
  auto fn = napi::ThreadsafeFunction<Mark>::create(env, call->args[0], mark_arguments);
  if (!fn) return std::unexpected(std::move(fn.error()));
  auto made = napi::JsDeferred<std::uint32_t>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  // A separate thread does the joining. If the JavaScript thread waited here, it could not drain
  // the queue, and callers blocked on a full queue would never finish. The thread owns the
  // function and the deferred, so it can be detached.
  std::thread([fn = std::move(*fn), deferred = std::move(deferred), threads = *threads,
               per_thread = *per_thread]() mutable {
    // Shared by all callers, hence atomic. They hold it by reference, which works because they are
    // joined before this scope ends.
    std::atomic<std::uint32_t> queued{0};
    std::vector<std::thread> callers;
    for (std::uint32_t t = 0; t < threads; ++t) {
      // The index is captured by value because the loop changes it while the threads run.
      callers.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < per_thread; ++i) {
          // Even sequence numbers wait for room in a full queue; odd ones return at once with an
          // error status. With perThread at 5, calls 0, 2 and 4 may wait, 1 and 3 do not.
          auto mode = i % 2 == 0 ? napi_tsfn_blocking : napi_tsfn_nonblocking;
          // Counts accepted calls, not completed ones: 4 threads with 100 calls each give 400 only
          // if no call was refused.
          if (fn.call(Mark{t, i}, mode) == napi::Status::Ok) ++queued;
        }
      });
    }
    // Every caller has to be done before the count is read, or the promise would resolve with a
    // partial sum.
    for (auto& caller : callers) caller.join();
    std::move(deferred).resolve(queued.load());
  }).detach();
  return promise;
}

// A callback held natively, process-wide, to call after its environment is gone.
std::mutex held_lock;
// Read and written under held_lock, as exports of several environments and runtime threads can
// reach it.
std::optional<napi::ThreadsafeFunction<JsonValue>> held;

// holdCallback(fn, referenced)
Result<napi_value> js_hold_callback(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto referenced = from_napi<bool>(env, call->args[1]);
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  // Created before the lock is taken, so a failure leaves a callback held earlier in place.
  auto fn = napi::ThreadsafeFunction<JsonValue>::create(
      env, call->args[0], json_arguments,
      *referenced ? napi::ThreadsafeMode::Referenced : napi::ThreadsafeMode::Weak);
  if (!fn) return std::unexpected(std::move(fn.error()));
  std::lock_guard lock(held_lock);
  // Replaces a callback that is already held.
  held = std::move(*fn);
  return napi::get_undefined(env);
}

// callHeld(value): calls the held callback from a runtime thread; resolves with the status.
Result<napi_value> js_call_held(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto value = from_napi<JsonValue>(env, call->args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  auto made = napi::JsDeferred<std::string>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  // The slot is read when the task runs, not when callHeld is called, so a releaseHeld in between
  // makes the promise resolve with the name of InvalidArg.
  napi::spawn([deferred = std::move(deferred), value = std::move(*value)]() mutable {
    std::optional<napi::ThreadsafeFunction<JsonValue>> fn;
    {
      std::lock_guard lock(held_lock);
      // Copied, not moved: the slot keeps its callback for later calls, and the call below runs
      // without the lock.
      fn = held;
    }
    // Non-blocking, so a full queue shows up as a status instead of holding up the runtime thread.
    // Ok means queued, not that the function has run.
    napi::Status status =
        fn ? fn->call(std::move(value), napi_tsfn_nonblocking) : napi::Status::InvalidArg;
    std::move(deferred).resolve(std::string(napi::status_name(status)));
  });
  return promise;
}

Result<napi_value> js_release_held(napi_env env, napi_callback_info) {
  // Declared outside the locked block, so the callback is destroyed after the lock has been
  // released.
  std::optional<napi::ThreadsafeFunction<JsonValue>> dropped;
  {
    std::lock_guard lock(held_lock);
    dropped = std::move(held);
    // Needed because a moved-from optional still counts as holding a value; without it callHeld
    // would find an emptied function.
    held.reset();
  }
  return napi::get_undefined(env);
}

// Runs where the returned napi_value is still valid and turns it into a receiver, which the
// waiting task can use away from the JavaScript thread.
Result<napi::PromiseReceiver<JsonValue>> read_promise(napi_env env, napi_value returned) {
  return napi::PromiseRaw(env, returned).then_catch_json();
}

// callAndAwait(fn, value): a task calls fn(value), then awaits the promise it returned; resolves
// with its value or rejects with the error native code received.
asio::awaitable<Result<JsonValue>> call_and_await(napi::ThreadsafeFunction<JsonValue> fn,
                                                  JsonValue value) {
  // The first of two waits: this one ends once the function has been called and read_promise has
  // handled its return value, the next when that promise settles.
  Result<napi::PromiseReceiver<JsonValue>> called =
      co_await fn.call_async(std::move(value), read_promise);
  if (!called) co_return std::unexpected(std::move(called.error()));
  std::optional<Result<JsonValue>> settled = co_await called->recv();
  // An empty optional means that the channel closed without an outcome, which is different from a
  // rejection.
  if (!settled)
    co_return std::unexpected(Error(napi::Status::GenericFailure, "promise never settled"));
  // Passes on a value and a rejection alike, since the inner result holds either.
  co_return std::move(*settled);
}

Result<napi_value> js_call_and_await(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto value = from_napi<JsonValue>(env, call->args[1]);
  if (!value) return std::unexpected(std::move(value.error()));
  auto fn = napi::ThreadsafeFunction<JsonValue>::create(env, call->args[0], json_arguments);
  if (!fn) return std::unexpected(std::move(fn.error()));
  // The function moves into the coroutine frame, so it is kept until the task has finished both
  // waits.
  return napi::execute_future<JsonValue>(env, call_and_await(std::move(*fn), std::move(*value)));
}

// numbers(count, failAt, atHand, throwAt): an async iterator over 0..count-1; the step at
// `failAt` fails once, and the conversion of `throwAt` throws (a JavaScript exception left
// pending, as a throwing class constructor leaves one). With `atHand`, the items (and the
// failure) after each step are at hand too, so that they reach JavaScript in runs.
struct Number {
  std::uint32_t value = 0;
  // Set in NumberSource::take for the one value that equals throwAt.
  bool throws = false;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {
// Has to stand in the converter's own namespace and before the first use that needs it, which is
// why the test namespace is closed and reopened around it.
template <>
struct ToNapiValue<test::Number> {
  static Result<napi_value> to_napi_value(napi_env env, test::Number number) {
    if (!number.throws) return to_napi(env, number.value);
    // The exception stays pending in the environment; the PendingException status says so in place
    // of a second message.
    sys::napi_throw_error(env, nullptr, "the conversion threw");
    return std::unexpected(Error(Status::PendingException));
  }
};
}  // namespace vornek::napi

namespace vornek::test {
namespace {

// Both ways of advancing go through take(), so the sequence is the same whether items are awaited
// or at hand. There is no lock, so two advances must not overlap.
class NumberSource : public napi::AsyncIteratorSource<Number> {
 public:
  NumberSource(std::uint32_t count, std::int64_t fail_at, std::int64_t throw_at, bool at_hand)
      : count_(count), fail_at_(fail_at), throw_at_(throw_at), at_hand_(at_hand) {}

  runtime::Awaitable<Result<std::optional<Number>>> advance() override {
    // An empty optional marks the end of the stream; a failure arrives as an error from take().
    if (ended()) co_return std::optional<Number>();
    co_return take();
  }
  std::optional<Result<Number>> advance_if_ready() override {
    // Here nullopt means only that nothing is at hand. The end looks the same, so it is learnt
    // from advance().
    if (!at_hand_ || ended()) return std::nullopt;
    return take();
  }

 private:
  // Past the last number, with no failure left to give.
  bool ended() const { return next_ >= count_ && next_ != fail_at_; }
  // Must not be called once ended() holds. The failure uses up no number: with count 3 and failAt
  // 1, successive calls give 0, the failure, 1 and 2. With failAt 3 the failure follows 2; with
  // failAt 5 it never comes.
  Result<Number> take() {
    if (next_ == fail_at_) {
      // Cleared so that the failure is given once; next_ is unsigned and never equals -1.
      fail_at_ = -1;
      return std::unexpected(Error(napi::Status::GenericFailure, "the stream broke"));
    }
    const std::uint32_t value = next_++;
    return Number{value, value == throw_at_};
  }

  std::uint32_t count_;
  // Wider than next_, so that comparisons go by value. In 32 bits, -1 would be converted to
  // 4294967295 and could match a number.
  std::int64_t fail_at_;
  std::int64_t throw_at_;
  bool at_hand_;
  std::uint32_t next_ = 0;
};

Result<napi_value> js_numbers(napi_env env, napi_callback_info info) {
  auto call = args<4>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto count = from_napi<std::uint32_t>(env, call->args[0]);
  if (!count) return std::unexpected(std::move(count.error()));
  // Read as signed so that JavaScript can pass -1 for no failure. Unlike count, the three later
  // arguments may fail to convert and then fall back to -1 or false.
  auto fail_at = from_napi<std::int32_t>(env, call->args[1]);
  auto at_hand = from_napi<bool>(env, call->args[2]);
  auto throw_at = from_napi<std::int32_t>(env, call->args[3]);
  return napi::create_js_async_iterator<Number>(
      env, std::make_shared<NumberSource>(*count, fail_at ? *fail_at : -1,
                                          throw_at ? *throw_at : -1, at_hand && *at_hand));
}

// logEvents(): one event per level, inside a span with a field, from the target "vornek::test".
Result<napi_value> js_log_events(napi_env env, napi_callback_info) {
  using telemetry::Level;
  auto span = VORNEK_SPAN(Level::Info, "vornek::test", "test.span", field("n", 1));
  // Held in a named variable until the function returns, so that all five events fall inside the
  // span.
  auto entered = span.enter();
  VORNEK_ERROR("vornek::test", "error event", field("k", "v"));
  VORNEK_WARN("vornek::test", "warn event");
  VORNEK_INFO("vornek::test", "info event");
  VORNEK_DEBUG("vornek::test", "debug event", field("answer", 42));
  VORNEK_TRACE("vornek::test", "trace event");
  return napi::get_undefined(env);
}

}  // namespace

// The names given here are those JavaScript sees. Each handler is a template argument of
// js_callback, so every export gets its own wrapper.
void register_bridge_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("asyncEcho", js_callback<js_async_echo>);
  register_function_export("asyncFail", js_callback<js_async_fail>);
  register_function_export("asyncPanic", js_callback<js_async_panic>);
  register_function_export("asyncWithHook", js_callback<js_async_with_hook>);
  register_function_export("flood", js_callback<js_flood>);
  register_function_export("holdCallback", js_callback<js_hold_callback>);
  register_function_export("callHeld", js_callback<js_call_held>);
  register_function_export("releaseHeld", js_callback<js_release_held>);
  register_function_export("callAndAwait", js_callback<js_call_and_await>);
  register_function_export("logEvents", js_callback<js_log_events>);
  register_function_export("numbers", js_callback<js_numbers>);
}

}  // namespace vornek::test
