#pragma once
// `RegistryKey`: the JavaScript face of a session reference's key. Each object owns its own copy
// of the key's 16 bytes; holding one keeps no entry alive.

#include <string>
#include <string_view>

#include "core/session_ref_error.hpp"
#include "napi/error.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::workflow_state {

struct JsRegistryKey {
  static constexpr std::string_view kJsName = "RegistryKey";
  static constexpr std::string_view kNativePath = "vornek_node::core::session_ref::JsRegistryKey";
  core::RegistryKey key;
};

//! The key `text` stands for, in the simple, hyphenated, braced or URN form; else the parser's
//! message (GenericFailure).
napi::Result<core::RegistryKey> parse_registry_key(std::string_view text);

//! The key of a `RegistryKey` argument: "Failed to recover `JsRegistryKey` type from napi value"
//! for anything else.
napi::Result<core::RegistryKey> registry_key_argument(napi_env env, napi_value value);

//! The class's callbacks, for the area's registration.
napi_value js_registry_key_constructor(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_key_text(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_key_parse(napi_env env, napi_callback_info info) noexcept;

}  // namespace vornek::node::workflow_state

namespace vornek::napi {

//! A key crosses as a new `RegistryKey` instance made through the class's constructor.
template <>
struct ToNapiValue<node::workflow_state::JsRegistryKey> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow_state::JsRegistryKey key);
};

}  // namespace vornek::napi
