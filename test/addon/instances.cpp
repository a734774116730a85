// Test classes: a class with a constructor, static factories (one asynchronous) and a getter,
// split over two member blocks; and a class without a constructor.
#include <atomic>
#include <chrono>
#include <thread>

#include "napi/class_builder.hpp"
#include "napi/deferred.hpp"
#include "napi/object_wrap.hpp"
#include "napi/runtime_slot.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::from_napi;
using napi::to_napi;

// Atomic because a JsTestThing can also be destroyed off the JavaScript thread: createAsync moves
// one into a runtime task. The count covers the whole process and is never reset, so a test has to
// compare a reading before with one after.
std::atomic<int> things_finalized{0};

// Counts finalizations: only the value that actually lived in an instance is counted.
struct JsTestThing {
  static constexpr std::string_view kJsName = "TestThing";
  static constexpr std::string_view kNativePath = "vornek_test::instances::JsTestThing";

  explicit JsTestThing(std::string l) : label(std::move(l)) {}
  // Takes the counting duty away from the source, so one value adds one to the count however often
  // it is moved: a temporary moved into a parameter and then into an instance is three destructor
  // calls but one increment. Declaring this constructor also removes the implicit copy, which
  // would otherwise count the same value twice.
  JsTestThing(JsTestThing&& other) noexcept
      : label(std::move(other.label)), counted(std::exchange(other.counted, false)) {}
  ~JsTestThing() {
    if (counted) ++things_finalized;
  }

  std::string label;
  // True in the one object that currently holds the value, false in each one it was moved out of.
  bool counted = true;
};

// Stays an aggregate whose only non-static member is the serial, which is what lets no_ctor_make
// write JsNoCtorThing{++serial}.
struct JsNoCtorThing {
  static constexpr std::string_view kJsName = "NoCtorThing";
  static constexpr std::string_view kNativePath = "vornek_test::instances::JsNoCtorThing";
  int serial = 0;
};

Result<std::string> label_arg(napi_env env, napi_value value) {
  return from_napi<std::string>(env, value);
}

Result<napi_value> thing_constructor(napi_env env, napi_callback_info info) {
  // Factories and instance_from_native bring a finished native value of their own, so this must
  // return before the label is read or a second value is wrapped. It has to stay the first step,
  // as such a construction carries no label to check.
  if (napi::constructing_from_native()) return nullptr;
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  if (napi::new_target(env, info) == nullptr) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    "Class constructor TestThing cannot be invoked without 'new'"));
  }
  auto label = label_arg(env, call->args[0]);
  if (!label) return std::unexpected(std::move(label.error()));
  auto wrapped = napi::wrap_instance(env, call->this_value, JsTestThing(std::move(*label)));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return wrapped->first;
}

Result<napi_value> thing_label(napi_env env, napi_callback_info info) {
  auto call = args<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // A getter can be invoked with a foreign receiver through Function.prototype.call, so the unwrap
  // result is checked before the label is read.
  auto thing = napi::unwrap<JsTestThing>(env, call->this_value);
  if (!thing) return std::unexpected(std::move(thing.error()));
  return to_napi(env, (*thing)->label);
}

Result<napi_value> thing_create(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto label = label_arg(env, call->args[0]);
  if (!label) return std::unexpected(std::move(label.error()));
  // The prefix tells the routes apart in a test: create("a") yields the label "made:a", while new
  // TestThing("a") keeps "a".
  return napi::factory_instance(*call, JsTestThing("made:" + *label));
}

// The settled value of an asynchronous factory: the native value and the kept class.
struct FactoryOutcome {
  // Has to come from read_call_info_for_async_factory, because plain callback handles are no
  // longer valid once the callback has returned.
  napi::CallInfo<1> call;
  JsTestThing thing;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {
// Must be visible before thing_create_async uses JsDeferred<FactoryOutcome>, and a specialization
// belongs in the template's own namespace, hence the break in vornek::test. Building the instance
// here, during conversion, keeps Node-API calls out of the runtime thread that calls resolve.
template <>
struct ToNapiValue<test::FactoryOutcome> {
  static Result<napi_value> to_napi_value(napi_env, test::FactoryOutcome outcome) {
    return factory_instance(outcome.call, std::move(outcome.thing));
  }
};
}  // namespace vornek::napi

namespace vornek::test {
namespace {

// TestThing.createAsync(label): resolves, from a runtime thread, with an instance of the class
// it was called on.
Result<napi_value> thing_create_async(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info_for_async_factory<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Read before the promise exists, so a bad label fails the call itself instead of rejecting a
  // promise; the task could not read it later, since argument handles end with the callback.
  auto label = label_arg(env, call->args[0]);
  if (!label) return std::unexpected(std::move(label.error()));
  auto made = napi::JsDeferred<FactoryOutcome>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  FactoryOutcome outcome{std::move(*call), JsTestThing("async:" + *label)};
  // Both captures are moved in, as the outcome cannot be copied, and the lambda is mutable so that
  // they can be moved out again.
  napi::spawn([deferred = std::move(deferred), outcome = std::move(outcome)]() mutable {
    // Gives the callback time to return, so that the promise is normally still pending when it is
    // resolved.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::move(deferred).resolve(std::move(outcome));
  });
  return promise;
}

Result<napi_value> no_ctor_make(napi_env env, napi_callback_info info) {
  auto call = args<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Shared by all environments of the process, hence atomic. The increment comes first, so the
  // first instance gets serial 1 and the next 2.
  static std::atomic<int> serial{0};
  return napi::factory_instance(*call, JsNoCtorThing{++serial});
}

Result<napi_value> no_ctor_serial(napi_env env, napi_callback_info info) {
  auto call = args<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto thing = napi::unwrap<JsNoCtorThing>(env, call->this_value);
  if (!thing) return std::unexpected(std::move(thing.error()));
  return to_napi(env, (*thing)->serial);
}

// nativeThing(label): an instance made from native code through the class's stored constructor.
Result<napi_value> js_native_thing(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto label = label_arg(env, call->args[0]);
  if (!label) return std::unexpected(std::move(label.error()));
  // There is no receiver class to build from here, unlike in create, so the stored constructor is
  // used; it runs thing_constructor, which returns early.
  return napi::instance_from_native(env, JsTestThing("native:" + *label));
}

// unwrapLabel(object): the label of a TestThing, refused for any other object.
Result<napi_value> js_unwrap_label(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto thing = napi::unwrap<JsTestThing>(env, call->args[0]);
  if (!thing) return std::unexpected(std::move(thing.error()));
  return to_napi(env, (*thing)->label);
}

// Instances are finalized when the garbage collector gets to them, so the number can lag behind
// the last dropped reference.
Result<napi_value> js_finalized_count(napi_env env, napi_callback_info) {
  return to_napi(env, static_cast<std::uint32_t>(things_finalized.load()));
}

Result<napi_value> js_wrapped_instance_count(napi_env env, napi_callback_info) {
  return to_napi(env, static_cast<std::uint32_t>(napi::wrapped_instance_count()));
}

Result<napi_value> js_live_environment_count(napi_env env, napi_callback_info) {
  return to_napi(env, static_cast<std::uint32_t>(napi::live_environment_count()));
}

}  // namespace

void register_instance_exports() {
  using napi::js_callback;
  constexpr auto thing = napi::class_id_of<JsTestThing>();
  napi::declare_class(thing, "TestThing");
  napi::ClassBlock(thing, "TestThing")
      .constructor(js_callback<thing_constructor>)
      .static_method("create", js_callback<thing_create>)
      .getter("label", js_callback<thing_label>)
      .commit();
  // Uses the same class id as the block above, so createAsync joins the existing TestThing instead
  // of defining another class.
  napi::ClassBlock(thing, "TestThing")
      .static_method("createAsync", js_callback<thing_create_async>)
      .commit();

  constexpr auto no_ctor = napi::class_id_of<JsNoCtorThing>();
  napi::declare_class(no_ctor, "NoCtorThing");
  // With no constructor given, make is the way for JavaScript to obtain an instance.
  napi::ClassBlock(no_ctor, "NoCtorThing")
      .static_method("make", js_callback<no_ctor_make>)
      .getter("serial", js_callback<no_ctor_serial>)
      .commit();

  napi::register_function_export("nativeThing", js_callback<js_native_thing>);
  napi::register_function_export("unwrapLabel", js_callback<js_unwrap_label>);
  napi::register_function_export("finalizedCount", js_callback<js_finalized_count>);
  napi::register_function_export("wrappedInstanceCount", js_callback<js_wrapped_instance_count>);
  napi::register_function_export("liveEnvironmentCount", js_callback<js_live_environment_count>);
}

}  // namespace vornek::test
