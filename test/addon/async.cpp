// Exports that settle promises from runtime threads, await JavaScript promises, and drop
// JavaScript-owned memory on threads that run no JavaScript.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "napi/deferred.hpp"
#include "napi/module_register.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "runtime/hand_overs.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::Error;
using napi::from_napi;
using napi::JsDeferred;
using napi::to_napi;

template <class T>
Result<napi_value> settle_later(napi_env env, std::variant<T, Error> outcome,
                                std::uint32_t delay_ms) {
  auto made = JsDeferred<T>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  bool spawned = napi::spawn(
      [deferred = std::move(deferred), outcome = std::move(outcome), delay_ms]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (outcome.index() == 0) {
          std::move(deferred).resolve(std::move(std::get<0>(outcome)));
        } else {
          std::move(deferred).reject(std::move(std::get<1>(outcome)));
        }
      });
  if (!spawned) return std::unexpected(Error(napi::Status::GenericFailure, "no runtime"));
  return promise;
}

// resolveLater(kind, value, delayMs): converts `value` now, resolves from a runtime thread later.
// kind: "json", "string", "buffer", "none", "optionalJson" (null/undefined = absent).
Result<napi_value> js_resolve_later(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto kind = from_napi<std::string>(env, call->args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto delay = from_napi<std::uint32_t>(env, call->args[2]);
  std::uint32_t delay_ms = delay ? *delay : 0;
  napi_value v = call->args[1];
  if (*kind == "json") {
    auto json = from_napi<napi::JsonValue>(env, v);
    if (!json) return std::unexpected(std::move(json.error()));
    return settle_later<napi::JsonValue>(env, std::move(*json), delay_ms);
  }
  if (*kind == "string") {
    auto text = from_napi<std::string>(env, v);
    if (!text) return std::unexpected(std::move(text.error()));
    return settle_later<std::string>(env, std::move(*text), delay_ms);
  }
  if (*kind == "buffer") {
    auto buffer = from_napi<napi::Buffer>(env, v);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    return settle_later<napi::Buffer>(env, std::move(*buffer), delay_ms);
  }
  if (*kind == "none") return settle_later<napi::Undefined>(env, napi::Undefined{}, delay_ms);
  return std::unexpected(Error(napi::Status::InvalidArg, "unknown kind " + *kind));
}

// rejectLater(spec, delayMs): rejects from a runtime thread with the described binding error.
Result<napi_value> js_reject_later(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = error_from_spec(env, call->args[0]);
  if (!error) return std::unexpected(std::move(error.error()));
  auto delay = from_napi<std::uint32_t>(env, call->args[1]);
  return settle_later<napi::Undefined>(env, std::move(*error), delay ? *delay : 0);
}

// failConversion(): resolves with a value whose conversion fails on the JavaScript thread.
struct Unconvertible {};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {
template <>
struct ToNapiValue<test::Unconvertible> {
  static Result<napi_value> to_napi_value(napi_env, test::Unconvertible) {
    return std::unexpected(
        Error(Status::StringExpected, "Failed to convert rust `String` into napi `string`"));
  }
};
}  // namespace vornek::napi

namespace vornek::test {
namespace {

Result<napi_value> js_fail_conversion(napi_env env, napi_callback_info) {
  return settle_later<Unconvertible>(env, Unconvertible{}, 0);
}

// abandonPromise(): a promise whose deferred is dropped unsettled on a runtime thread; it stays
// pending but must not keep the process alive.
Result<napi_value> js_abandon_promise(napi_env env, napi_callback_info) {
  auto made = JsDeferred<napi::Undefined>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  napi::spawn([deferred = std::move(deferred)]() mutable { auto dropped = std::move(deferred); });
  return promise;
}

// awaitPromise(kind, promise): attaches then/catch natively; resolves with what the native side
// received: {value} for a value, {closed: true} when the channel closed, or rejects with the
// error received.
template <class T>
Result<napi_value> forward_outcome(napi_env env, Result<napi::PromiseReceiver<T>> receiver) {
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  auto made = JsDeferred<napi::JsonValue>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  receiver->on_ready([deferred = std::move(deferred)](std::optional<Result<T>> outcome) mutable {
    if (!outcome) {
      std::move(deferred).resolve(napi::JsonValue{{"closed", true}});
      return;
    }
    if (!*outcome) {
      std::move(deferred).reject(std::move(outcome->error()));
      return;
    }
    napi::JsonValue value;
    if constexpr (std::is_same_v<T, std::monostate>) {
      value = nullptr;
    } else if constexpr (std::is_same_v<T, std::optional<napi::JsonValue>>) {
      value = (**outcome) ? *(**outcome) : napi::JsonValue("<absent>");
    } else {
      value = **outcome;
    }
    std::move(deferred).resolve(napi::JsonValue{{"value", std::move(value)}});
  });
  return promise;
}

Result<napi_value> js_await_promise(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto kind = from_napi<std::string>(env, call->args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  napi::PromiseRaw promise(env, call->args[1]);
  if (*kind == "json") return forward_outcome(env, promise.then_catch_json());
  if (*kind == "optionalJson") return forward_outcome(env, promise.then_catch_opt_json());
  if (*kind == "bool") return forward_outcome(env, promise.then_catch_bool());
  if (*kind == "void") return forward_outcome(env, promise.then_catch_void());
  return std::unexpected(Error(napi::Status::InvalidArg, "unknown kind " + *kind));
}

Result<napi_value> js_ignore_rejection(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  if (auto done = napi::PromiseRaw(env, call->args[0]).ignore_rejection(); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return napi::get_undefined(env);
}

// attachLogged(promise, throwOnValue): follows `promise` with a record that writes down what
// reaches it ("fulfilled", "rejected") and when it is destroyed ("freed"); with throwOnValue its
// fulfilment throws, which the chain hands to its rejection. loggedRecords() returns the log so
// far and empties it.
std::mutex logged_mutex;
std::vector<std::string> logged;

void log_record(std::string entry) {
  std::lock_guard lock(logged_mutex);
  logged.push_back(std::move(entry));
}

class LoggedRecord final : public napi::PromiseCallbacks {
 public:
  explicit LoggedRecord(bool throw_on_value) : throw_on_value_(throw_on_value) {}
  ~LoggedRecord() override { log_record("freed"); }
  napi_value fulfilled(napi_env env, napi_value) override {
    log_record("fulfilled");
    if (throw_on_value_) napi::sys::napi_throw_error(env, nullptr, "the record refused the value");
    return nullptr;
  }
  napi_value rejected(napi_env, napi_value) override {
    log_record("rejected");
    return nullptr;
  }

 private:
  bool throw_on_value_;
};

Result<napi_value> js_attach_logged(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto throw_on_value = from_napi<bool>(env, call->args[1]);
  if (!throw_on_value) return std::unexpected(std::move(throw_on_value.error()));
  auto attached =
      napi::PromiseRaw(env, call->args[0])
          .attach(std::make_unique<LoggedRecord>(*throw_on_value), napi::Delivery::Value);
  if (!attached) return std::unexpected(std::move(attached.error()));
  return napi::get_undefined(env);
}

Result<napi_value> js_logged_records(napi_env env, napi_callback_info) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(logged_mutex);
    taken.swap(logged);
  }
  return to_napi(env, std::move(taken));
}

// dropOffThread(value, kind): takes a reference to a Buffer ("buffer"), Uint8Array ("uint8") or
// any value kept by a binding error ("error"), and drops it on a runtime thread. Resolves once
// the drop has happened; the release itself then reaches this environment's JavaScript thread.
Result<napi_value> js_drop_off_thread(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto kind = from_napi<std::string>(env, call->args[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::variant<std::monostate, napi::Buffer, napi::Uint8Array, Error> held;
  if (*kind == "buffer") {
    auto buffer = from_napi<napi::Buffer>(env, call->args[0]);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    held = std::move(*buffer);
  } else if (*kind == "uint8") {
    auto array = from_napi<napi::Uint8Array>(env, call->args[0]);
    if (!array) return std::unexpected(std::move(array.error()));
    held = std::move(*array);
  } else {
    held = Error::from_js_value(env, call->args[0]);
  }
  auto made = JsDeferred<napi::Undefined>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  napi::spawn([held = std::move(held), deferred = std::move(deferred)]() mutable {
    { auto dropped = std::move(held); }
    std::move(deferred).resolve(napi::Undefined{});
  });
  return promise;
}

// holdOffThread(buffer, ms): keeps a Buffer on a runtime thread for `ms`, then drops it there;
// returns at once. Used to drop references after their environment has gone.
Result<napi_value> js_hold_off_thread(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto buffer = from_napi<napi::Buffer>(env, call->args[0]);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto ms = from_napi<std::uint32_t>(env, call->args[1]);
  std::uint32_t delay = ms ? *ms : 0;
  napi::spawn_blocking([buffer = std::move(*buffer), delay]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto dropped = std::move(buffer);
  });
  return napi::get_undefined(env);
}

// stashBuffer(buffer) / unstashBuffer(): one process-wide slot, so that a Buffer taken in one
// environment can be handed back to JavaScript in another.
std::mutex stash_lock;
std::optional<napi::Buffer> stash;

Result<napi_value> js_stash_buffer(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto buffer = from_napi<napi::Buffer>(env, call->args[0]);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  std::lock_guard lock(stash_lock);
  stash = std::move(*buffer);
  return napi::get_undefined(env);
}

Result<napi_value> js_unstash_buffer(napi_env env, napi_callback_info) {
  std::optional<napi::Buffer> taken;
  {
    std::lock_guard lock(stash_lock);
    taken = std::move(stash);
    stash.reset();
  }
  if (!taken) return napi::Object::get_null(env);
  return settle_later<napi::Buffer>(env, std::move(*taken), 0);
}

// holdRuntime(ms): a runtime task keeps its own share of the runtime for `ms`.
Result<napi_value> js_hold_runtime(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto ms = from_napi<std::uint32_t>(env, call->args[0]);
  std::uint32_t delay = ms ? *ms : 0;
  napi::spawn([runtime = napi::current_runtime(), delay]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    runtime.reset();
  });
  return napi::get_undefined(env);
}

// blockingPair(): two blocking tasks queued back to back, the first waiting for the second;
// resolves with whether the second ran while the first waited.
Result<napi_value> js_blocking_pair(napi_env env, napi_callback_info) {
  auto made = JsDeferred<bool>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  auto [tx, rx] = runtime::oneshot<bool>();
  napi::spawn_blocking([rx = std::move(rx), deferred = std::move(deferred)]() mutable {
    auto [ran_tx, ran_rx] = runtime::oneshot<bool>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    rx.on_ready([ran](std::optional<bool>) { ran->store(true); });
    for (int i = 0; i < 200 && !ran->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::move(deferred).resolve(ran->load());
  });
  napi::spawn_blocking([tx = std::move(tx)]() mutable { tx.send(true); });
  return promise;
}

// doubleSettle(): two handles on one promise resolve it at the same moment from two threads.
Result<napi_value> js_double_settle(napi_env env, napi_callback_info) {
  auto made = JsDeferred<std::string>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  auto clone = deferred.clone();
  auto go = std::make_shared<std::atomic<bool>>(false);
  napi::spawn([deferred = std::move(deferred), go]() mutable {
    while (!go->load()) std::this_thread::yield();
    std::move(deferred).resolve("first");
  });
  napi::spawn([clone = std::move(clone), go]() mutable {
    go->store(true);
    std::move(clone).resolve("second");
  });
  return promise;
}

}  // namespace

// threadHandOvers(): how many functions threads have handed to one another so far, as a number
// (exact below 2^53): tasks given to the worker or blocking pool, functions queued to a host loop
// from another thread.
Result<napi_value> js_thread_hand_overs(napi_env env, napi_callback_info) {
  return to_napi(env, static_cast<double>(runtime::hand_overs()));
}

void register_async_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("resolveLater", js_callback<js_resolve_later>);
  register_function_export("rejectLater", js_callback<js_reject_later>);
  register_function_export("failConversion", js_callback<js_fail_conversion>);
  register_function_export("abandonPromise", js_callback<js_abandon_promise>);
  register_function_export("awaitPromise", js_callback<js_await_promise>);
  register_function_export("ignoreRejection", js_callback<js_ignore_rejection>);
  register_function_export("attachLogged", js_callback<js_attach_logged>);
  register_function_export("loggedRecords", js_callback<js_logged_records>);
  register_function_export("dropOffThread", js_callback<js_drop_off_thread>);
  register_function_export("holdOffThread", js_callback<js_hold_off_thread>);
  register_function_export("stashBuffer", js_callback<js_stash_buffer>);
  register_function_export("unstashBuffer", js_callback<js_unstash_buffer>);
  register_function_export("holdRuntime", js_callback<js_hold_runtime>);
  register_function_export("blockingPair", js_callback<js_blocking_pair>);
  register_function_export("doubleSettle", js_callback<js_double_settle>);
  register_function_export("threadHandOvers", js_callback<js_thread_hand_overs>);
}

}  // namespace vornek::test
