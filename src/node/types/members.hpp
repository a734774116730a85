#pragma once
// Member callbacks shared by the value classes of the types area.

#include <fmt/format.h>

#include <string_view>

#include "napi/callback.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::types {

//! The call of a class constructor with its single options argument.
template <napi::JsClass T>
napi::Result<napi::CallInfo<1>> read_constructor_call(napi_env env, napi_callback_info info) {
  return napi::read_constructor_call<T, 1>(env, info);
}

//! The constructor of a class made from nothing: `new T()` wraps `T{}` into the new object. A
//! construction on behalf of native code, which wraps a value of its own, is left to it.
template <napi::JsClass T>
napi::Result<napi_value> empty_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<T, 0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto wrapped = napi::wrap_constructed(env, call->this_value, T{});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

//! A member that reads its instance: unwraps `this` as T, then answers Read(env, value).
template <napi::JsClass T, auto Read>
napi::Result<napi_value> instance_member(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<T>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return Read(env, **self);
}

//! The Node-API callback of instance_member.
template <napi::JsClass T, auto Read>
inline constexpr napi_callback member_callback = napi::js_callback<instance_member<T, Read>>;

}  // namespace vornek::node::types
