#include "node/workflow/native_passthrough.hpp"

#include <utility>

#include "events/dynamic_event.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/native_serializer.hpp"
#include "node/workflow/area_parts.hpp"

namespace vornek::node::workflow {

NativeEventRef::NativeEventRef(napi::JsRef ref) : ref_(std::move(ref)) {}

// The JsRef releases on its own thread directly, and elsewhere through its environment's release
// route; nothing once the environment is closing.
NativeEventRef::~NativeEventRef() = default;

napi::JsRef NativeEventRef::take_on(napi_env env) {
  std::lock_guard guard(lock_);
  if (!ref_ || ref_.env() != env || !ref_.usable_here()) return napi::JsRef();
  return std::move(ref_);
}

void NativeEventRef::release() {
  napi::JsRef released;
  std::lock_guard guard(lock_);
  released = std::move(ref_);
}

napi::Result<std::shared_ptr<NativeEventRef>> native_passthrough_ref(napi_env env,
                                                                     napi_value value) {
  napi_status status = napi_ok;
  napi::JsRef ref = napi::JsRef::create(env, value, napi::RefKind::Value, &status);
  if (!ref) {
    return std::unexpected(
        napi::napi_failure(status, "Failed to create napi reference for native event passthrough"));
  }
  return std::make_shared<NativeEventRef>(std::move(ref));
}

std::optional<napi_value> take_passed_object(napi_env env, const events::Event& event) {
  const auto* dynamic = event.as<events::DynamicEvent>();
  if (dynamic == nullptr) return std::nullopt;
  auto* holder = dynamic_cast<NativeEventRef*>(dynamic->native_payload().get());
  if (holder == nullptr) return std::nullopt;
  napi::JsRef ref = holder->take_on(env);
  if (!ref) return std::nullopt;  // taken already, or another environment's object
  napi_value value = nullptr;
  napi_status status = napi::sys::napi_get_reference_value(env, ref.get(), &value);
  if (status != napi_ok || value == nullptr) return std::nullopt;
  return value;
}

namespace {

// Nothing is registered: native values of JavaScript steps pass through by reference, and tagged
// bytes carry their own frame. The default serializer is in place from the module's load.
napi::Result<napi_value> js_register_native_serializer(napi_env env, napi_callback_info) {
  types::install_default_native_serializer();
  return napi::get_undefined(env);
}

}  // namespace

void register_native_serializer_export() {
  napi::register_function_export("registerNativeSerializer",
                                 napi::js_callback<js_register_native_serializer>);
}

}  // namespace vornek::node::workflow
