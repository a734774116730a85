#include "node/workflow/native_passthrough.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "napi/callback.hpp"
#include "napi/env_state.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/native_serializer.hpp"
#include "node/workflow/area_parts.hpp"
#include "node/workflow/event_json.hpp"

namespace vornek::node::workflow {

using events::JsonValue;

NativeEventRef::NativeEventRef(napi::JsRef ref) : ref_(std::move(ref)) {}

// The JsRef releases on its own thread directly, and elsewhere through its environment's release
// route; nothing once the environment is closing.
NativeEventRef::~NativeEventRef() = default;

napi::JsRef NativeEventRef::take_on(napi_env env) {
  std::lock_guard guard(lock_);
  if (!ref_ || ref_.env() != env || !ref_.usable_here()) return napi::JsRef();
  return std::move(ref_);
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

runtime::Awaitable<JsonValue> register_native_ref(
    JsonValue value, std::shared_ptr<NativeEventRef> ref,
    std::shared_ptr<core::SessionRefRegistry> registry) {
  auto insert = registry->insert_native(core::LiveObject(std::move(ref)));
  core::SessionRefRegistry::KeyResult key = co_await std::move(insert);
  // A full registry released the holder already: the value travels as plain JSON.
  if (!key) co_return value;
  std::string text = key->to_string();
  if (value.is_object()) {
    value[std::string(kNativeRefMember)] = std::move(text);
    co_return value;
  }
  JsonValue marked = JsonValue::object();
  marked["data"] = std::move(value);
  marked[std::string(kNativeRefMember)] = std::move(text);
  co_return marked;
}

std::optional<core::RegistryKey> native_ref_key(const JsonValue& json) {
  if (!json.is_object()) return std::nullopt;
  auto it = json.find(kNativeRefMember);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  auto key = common::Uuid::parse(it->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  return *key;
}

std::optional<napi_value> take_native_ref(napi_env env, const core::SessionRefRegistry& registry,
                                          const core::RegistryKey& key) {
  auto holder = registry.get_native_sync(key).as<NativeEventRef>();
  if (!holder) return std::nullopt;  // no pass-through under that key: left in place
  napi::JsRef ref = holder->take_on(env);
  if (!ref) return std::nullopt;  // taken already, or another environment's object
  napi_value value = nullptr;
  napi_status status = napi::sys::napi_get_reference_value(env, ref.get(), &value);
  ref.release();
  (void)registry.take_native_sync(key);
  if (status != napi_ok || value == nullptr) return std::nullopt;
  return value;
}

runtime::Awaitable<void> forget_taken_native_ref(std::shared_ptr<core::SessionRefRegistry> registry,
                                                 core::RegistryKey key) {
  if (registry->get_native_sync(key)) co_return;  // not taken: still on its way
  auto lookup = registry->get_as<NativeEventRef>(key);
  std::shared_ptr<NativeEventRef> holder = co_await std::move(lookup);
  if (!holder) co_return;
  auto removal = registry->remove(key);
  (void)co_await std::move(removal);
}

runtime::Awaitable<void> release_native_refs(std::shared_ptr<core::SessionRefRegistry> registry) {
  auto listing = registry->keys();
  std::vector<core::RegistryKey> keys = co_await std::move(listing);
  for (const core::RegistryKey& key : keys) {
    auto lookup = registry->get_as<NativeEventRef>(key);
    std::shared_ptr<NativeEventRef> holder = co_await std::move(lookup);
    if (!holder) continue;
    holder.reset();
    auto removal = registry->remove(key);
    (void)co_await std::move(removal);
  }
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
