#include "node/core/registry_key.hpp"

#include <utility>

#include "napi/callback.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::workflow_state {

napi::Result<core::RegistryKey> parse_registry_key(std::string_view text) {
  auto key = core::RegistryKey::parse(text);
  if (!key)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, key.error().message()));
  return *key;
}

napi::Result<core::RegistryKey> registry_key_argument(napi_env env, napi_value value) {
  auto key = napi::unwrap<JsRegistryKey>(env, value);
  if (!key) return std::unexpected(std::move(key.error()));
  return (*key)->key;
}

namespace {

// A fresh random key; nothing when native code makes the instance (it wraps its own key).
napi::Result<napi_value> registry_key_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<JsRegistryKey, 0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto wrapped =
      napi::wrap_constructed(env, call->this_value, JsRegistryKey{core::RegistryKey::new_v4()});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// `toString` and `uuid`: the 36-character text.
napi::Result<napi_value> registry_key_text(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsRegistryKey>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return napi::to_napi(env, (*self)->key.to_string());
}

napi::Result<napi_value> registry_key_parse(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto text = napi::from_napi<std::string>(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto key = parse_registry_key(*text);
  if (!key) return std::unexpected(std::move(key.error()));
  return napi::instance_from_native(env, JsRegistryKey{*key});
}

}  // namespace

napi_value js_registry_key_constructor(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<registry_key_constructor>(env, info);
}

napi_value js_registry_key_text(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<registry_key_text>(env, info);
}

napi_value js_registry_key_parse(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<registry_key_parse>(env, info);
}

}  // namespace vornek::node::workflow_state

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::workflow_state::JsRegistryKey>::to_napi_value(
    napi_env env, node::workflow_state::JsRegistryKey key) {
  return instance_from_native(env, std::move(key));
}

}  // namespace vornek::napi
