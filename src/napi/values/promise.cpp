#include "napi/values/promise.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <span>

#include "napi/env_state.hpp"
#include "napi/host_loop.hpp"
#include "napi/module_register.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json_text_js.hpp"

namespace vornek::napi {
namespace {

Result<bool> convert_bool(napi_env env, napi_value value) {
  return from_napi<bool>(env, value);
}

}  // namespace

Result<JsonValue> resolved_as_json(napi_env env, napi_value value) {
  return from_napi<JsonValue>(env, value);
}

Result<std::optional<JsonValue>> resolved_as_opt_json(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = sys::napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Failed to convert napi value into rust type `Option<T>`"));
  }
  if (type == napi_undefined || type == napi_null) return std::optional<JsonValue>();
  auto json = from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  return std::optional<JsonValue>(std::move(*json));
}

Result<std::monostate> resolved_ignored(napi_env, napi_value) {
  return std::monostate{};
}

namespace {

// The record's ways in: the then function is called as settle(record, value) (or, with a
// converter, settleConverted(record, value)), the catch function as fail(record, reason).
enum class Way : unsigned char { Fulfilled, Rejected, Converted };

// What the callbacks' holder (a plain object they close over) wraps. Once no callback can reach
// the record again, the wrap is taken off and the record freed with what it holds: a wrap left
// for the collector costs each young-generation collection a weak callback, and the queueing and
// running of a finalizer after it, in the collection's pause; at one promise a call, that was
// most of the pause. The wrap's finalizer frees the record of a promise that never settled.
struct HeldRecord {
  std::unique_ptr<PromiseCallbacks> record;
};

// The record, out of its holder while one of its callbacks runs: the callback's own work (a
// getter of the value it converts, the reason's toString) may call the record's callbacks again,
// and those then find nothing and return, instead of freeing what the running one still uses.
// Unless it is released, the record goes back into the holder as the callback ends.
struct LentRecord {
  HeldRecord* held;
  std::unique_ptr<PromiseCallbacks> record;

  explicit LentRecord(HeldRecord* from) : held(from), record(std::move(from->record)) {}
  LentRecord(const LentRecord&) = delete;
  LentRecord& operator=(const LentRecord&) = delete;
  ~LentRecord() {
    if (record) held->record = std::move(record);
  }

  // After one of its callbacks has run. The chain is `promise.then(settle).catch(fail)`: fail
  // runs once, last; after settle, fail runs only when settle threw (a value the record could
  // not take becomes the rejection it reads), so the record stays for it then. A holder whose
  // wrap cannot be taken off keeps the emptied record for its finalizer.
  template <Way W>
  void release_when_settled(napi_env env, napi_value holder) {
    bool threw = false;
    if constexpr (W != Way::Rejected) {
      if (sys::napi_is_exception_pending(env, &threw) != napi_ok) return;
    }
    if (threw || !record->done()) return;
    record.reset();
    if (sys::napi_remove_wrap(env, holder, nullptr) == napi_ok) delete held;
  }
};

template <Way W>
napi_value record_body(napi_env env, napi_callback_info info) noexcept {
  constexpr bool Fulfilled = W != Way::Rejected;
  constexpr const char* kContext = Fulfilled ? "Error in Promise.then" : "Error in Promise.catch";
  std::size_t argc = 2;
  napi_value args[2] = {nullptr, nullptr};
  void* data = nullptr;
  napi_status status = sys::napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
  if (status != napi_ok) {
    Error::throw_and_log(env,
                         napi_failure(status, Fulfilled
                                                  ? "Get callback info from then callback failed"
                                                  : "Get callback info from catch callback failed"),
                         kContext);
    return nullptr;
  }
  // No wrap: settled and released. No record: settled, or one of its callbacks is running.
  // Either way nothing reaches it twice.
  if (sys::napi_unwrap(env, args[0], &data) != napi_ok) return nullptr;
  LentRecord lent(static_cast<HeldRecord*>(data));
  if (!lent.record) return nullptr;
  try {
    napi_value result;
    if constexpr (W == Way::Fulfilled) result = lent.record->fulfilled(env, args[1]);
    if constexpr (W == Way::Converted) result = lent.record->converted(env, args[1]);
    if constexpr (W == Way::Rejected) result = lent.record->rejected(env, args[1]);
    lent.release_when_settled<W>(env, args[0]);
    return result;
  } catch (const std::exception& e) {
    Error::throw_and_log(env, Error(Status::GenericFailure, e.what()), kContext);
  } catch (...) {
    Error::throw_and_log(env, Error(Status::GenericFailure), kContext);
  }
  return nullptr;
}

// The task waiting for this outcome goes on here, before the callback returns.
template <Way W>
napi_value record_callback(napi_env env, napi_callback_info info) noexcept {
  return in_loop_scope(env, [&] { return record_body<W>(env, info); });
}

// Makes, from the two native functions, the makers of each attachment's closures, and the
// attacher that chains both onto a native promise in one call (a call into JavaScript costs more
// than the closures it makes).
// `deliver`, when given, turns the value into what the then function hands over (the JSON text
// reader of json_text_js.hpp).
constexpr std::string_view kMakersSource = R"((function (settle, fail, deliver) {
  const fulfilled = deliver === null ? (record) => (value) => settle(record, value)
                                     : (record) => (value) => settle(record, deliver(value));
  return [fulfilled, (record) => (reason) => fail(record, reason),
    (promise, record) => { promise.then(fulfilled(record)).catch((reason) => fail(record, reason)); }];
}))";

// The attacher of a converter's delivery: the then function hands the record the converted value,
// or the value's text when the converter answered none.
constexpr std::string_view kConvertedAttacherSource = R"((function (settle, fail, settleConverted) {
  return (promise, record, converter) => {
    const convert = converter[0];
    const takeText = converter[1];
    promise.then((value) => {
      const converted = convert(value);
      return converted === undefined ? settle(record, takeText()) : settleConverted(record, converted);
    }).catch((reason) => fail(record, reason));
  };
}))";

// The native callbacks that a record's fulfilment and rejection reach.
napi_status make_settle_and_fail(napi_env env, napi_value* settle, napi_value* fail) {
  napi_status status = sys::napi_create_function(env, "then", 4, record_callback<Way::Fulfilled>,
                                                 nullptr, settle);
  if (status != napi_ok) return status;
  return sys::napi_create_function(env, "catch", 5, record_callback<Way::Rejected>, nullptr, fail);
}

Result<void> make_converted_attacher(napi_env env, EnvState& state) {
  napi_value factory, settle, fail, settle_converted, attacher, global;
  napi_status status = run_source(env, kConvertedAttacherSource, &factory);
  if (status == napi_ok) status = make_settle_and_fail(env, &settle, &fail);
  if (status == napi_ok)
    status = sys::napi_create_function(env, "then", 4, record_callback<Way::Converted>, nullptr,
                                       &settle_converted);
  if (status == napi_ok) status = sys::napi_get_global(env, &global);
  napi_value args[3] = {settle, fail, settle_converted};
  if (status == napi_ok) status = sys::napi_call_function(env, global, factory, 3, args, &attacher);
  napi_ref ref = nullptr;
  if (status == napi_ok) status = sys::napi_create_reference(env, attacher, 1, &ref);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Create then function for PromiseRaw failed"));
  state.converted_attacher = ref;
  return {};
}

// What the then function hands over: null for the value itself.
napi_value deliverer(napi_env env, Delivery delivery) {
  napi_value none = nullptr;
  if (delivery == Delivery::JsonText) return json_text_function(env);
  sys::napi_get_null(env, &none);
  return none;
}

Result<void> make_callback_makers(napi_env env, EnvState::PromiseMakers& made, Delivery delivery) {
  auto failed = [](napi_status status) {
    return std::unexpected(napi_failure(status, "Create then function for PromiseRaw failed"));
  };
  napi_value factory, settle, fail, makers, then_maker, catch_maker, attacher, global;
  napi_status status = run_source(env, kMakersSource, &factory);
  if (status == napi_ok) status = make_settle_and_fail(env, &settle, &fail);
  if (status == napi_ok) status = sys::napi_get_global(env, &global);
  napi_value args[3] = {settle, fail, deliverer(env, delivery)};
  if (status == napi_ok && args[2] == nullptr) status = napi_generic_failure;
  if (status == napi_ok) status = sys::napi_call_function(env, global, factory, 3, args, &makers);
  if (status == napi_ok) status = sys::napi_get_element(env, makers, 0, &then_maker);
  if (status == napi_ok) status = sys::napi_get_element(env, makers, 1, &catch_maker);
  if (status == napi_ok) status = sys::napi_get_element(env, makers, 2, &attacher);
  // All three or none: a set is used once its attacher is there.
  EnvState::PromiseMakers refs;
  if (status == napi_ok) status = sys::napi_create_reference(env, then_maker, 1, &refs.then_maker);
  if (status == napi_ok)
    status = sys::napi_create_reference(env, catch_maker, 1, &refs.catch_maker);
  if (status == napi_ok) status = sys::napi_create_reference(env, attacher, 1, &refs.attacher);
  if (status != napi_ok) {
    for (napi_ref ref : {refs.then_maker, refs.catch_maker, refs.attacher})
      if (ref != nullptr) sys::napi_delete_reference(env, ref);
    return failed(status);
  }
  made = refs;
  return {};
}

void delete_record(napi_env, void* data, void*) {
  delete static_cast<HeldRecord*>(data);
}

// One of the attachment's two closures over `record`.
Result<napi_value> closure(napi_env env, napi_ref maker_ref, napi_value record, const char* what) {
  napi_value maker, undefined, fn;
  napi_status status = sys::napi_get_reference_value(env, maker_ref, &maker);
  if (status == napi_ok) status = sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = sys::napi_call_function(env, undefined, maker, 1, &record, &fn);
  if (status != napi_ok) return std::unexpected(napi_failure(status, what));
  return fn;
}

// `record` wrapped in a holder that owns it from here on, whatever happens next: it is freed once
// no callback can reach it again, or once the callbacks that hold the holder are collected.
Result<napi_value> record_holder(napi_env env, std::unique_ptr<PromiseCallbacks> record) {
  auto held = std::make_unique<HeldRecord>(std::move(record));
  napi_value holder;
  napi_status status = sys::napi_create_object(env, &holder);
  if (status == napi_ok)
    status = sys::napi_wrap(env, holder, held.get(), delete_record, nullptr, nullptr);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Wrap finalizer for PromiseRaw failed"));
  (void)held.release();
  return holder;
}

// Calls an attacher (`(promise, holder, ...) => ...`) with `args`.
Result<void> call_attacher(napi_env env, napi_ref attacher_ref, std::span<napi_value> args) {
  napi_value attacher, undefined, ignored;
  napi_status status = sys::napi_get_reference_value(env, attacher_ref, &attacher);
  if (status == napi_ok) status = sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok)
    status = sys::napi_call_function(env, undefined, attacher, args.size(), args.data(), &ignored);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Call the PromiseRaw::then failed"));
  return {};
}

}  // namespace

Result<void> PromiseRaw::attach(std::unique_ptr<PromiseCallbacks> record, Delivery delivery) const {
  std::shared_ptr<EnvState> state = env_state(env_);
  EnvState::PromiseMakers& makers = state->promise_makers[static_cast<std::size_t>(delivery)];
  if (makers.attacher == nullptr) {
    if (auto made = make_callback_makers(env_, makers, delivery); !made) return made;
  }
  auto made_holder = record_holder(env_, std::move(record));
  if (!made_holder) return std::unexpected(std::move(made_holder.error()));
  napi_value holder = *made_holder;
  // A native promise takes both callbacks in one call; other thenables go step by step, so that
  // each failure names the step that failed.
  bool native = false;
  if (sys::napi_is_promise(env_, promise_, &native) == napi_ok && native) {
    napi_value args[2] = {promise_, holder};
    return call_attacher(env_, makers.attacher, args);
  }
  auto then_fn =
      closure(env_, makers.then_maker, holder, "Create then function for PromiseRaw failed");
  if (!then_fn) return std::unexpected(std::move(then_fn.error()));
  auto catch_fn =
      closure(env_, makers.catch_maker, holder, "Create catch function for PromiseRaw failed");
  if (!catch_fn) return std::unexpected(std::move(catch_fn.error()));

  napi_value method;
  napi_value chained;
  napi_status status = sys::napi_get_named_property(env_, promise_, "then", &method);
  if (status == napi_ok)
    status = sys::napi_call_function(env_, promise_, method, 1, &*then_fn, &chained);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Call the PromiseRaw::then failed"));
  napi_value ignored;
  status = sys::napi_get_named_property(env_, chained, "catch", &method);
  if (status == napi_ok)
    status = sys::napi_call_function(env_, chained, method, 1, &*catch_fn, &ignored);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Call the PromiseRaw::catch failed"));
  return {};
}

Result<void> PromiseRaw::attach_converted(std::unique_ptr<PromiseCallbacks> record,
                                          napi_value converter) const {
  bool native = false;
  if (converter == nullptr || sys::napi_is_promise(env_, promise_, &native) != napi_ok || !native)
    return attach(std::move(record), Delivery::JsonText);
  std::shared_ptr<EnvState> state = env_state(env_);
  if (state->converted_attacher == nullptr) {
    if (auto made = make_converted_attacher(env_, *state); !made) return made;
  }
  auto holder = record_holder(env_, std::move(record));
  if (!holder) return std::unexpected(std::move(holder.error()));
  napi_value args[3] = {promise_, *holder, converter};
  return call_attacher(env_, state->converted_attacher, args);
}

Result<PromiseReceiver<JsonValue>> PromiseRaw::then_catch_json() const {
  return then_catch<JsonValue>(resolved_as_json);
}

Result<PromiseReceiver<std::optional<JsonValue>>> PromiseRaw::then_catch_opt_json() const {
  return then_catch<std::optional<JsonValue>>(resolved_as_opt_json);
}

Result<PromiseReceiver<std::monostate>> PromiseRaw::then_catch_void() const {
  return then_catch<std::monostate>(resolved_ignored);
}

Result<PromiseReceiver<bool>> PromiseRaw::then_catch_bool() const {
  return then_catch<bool>(convert_bool);
}

Result<void> PromiseRaw::ignore_rejection() const {
  napi_value catch_method;
  napi_status status = sys::napi_get_named_property(env_, promise_, "catch", &catch_method);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_value handler;
  status = sys::napi_create_function(env_, "catch", 5, noop_callback, nullptr, &handler);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_value ignored;
  status = sys::napi_call_function(env_, promise_, catch_method, 1, &handler, &ignored);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return {};
}

}  // namespace vornek::napi
