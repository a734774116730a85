#pragma once
// Native callbacks that JavaScript calls, and how they read their call information.
//
// Every callback handed to Node-API goes through js_callback<Fn>: Fn returns Result<napi_value>;
// an error is thrown into JavaScript as the callback's last step, and no C++ exception ever
// crosses into Node (one that escapes Fn becomes a JavaScript error).

#include <array>
#include <cstddef>
#include <exception>
#include <string>

#include "napi/error.hpp"
#include "napi/js_ref.hpp"

namespace vornek::napi {

template <std::size_t N>
struct CallInfo {
  napi_env env = nullptr;
  napi_value this_value = nullptr;
  std::array<napi_value, N> args{};
  std::size_t argc = 0;  //!< count JavaScript passed (missing arguments read as undefined)
  void* data = nullptr;
  JsRef kept_this;  //!< asynchronous factories: keeps the class alive until settlement
};

//! napi_get_cb_info with room for N arguments; "Failed to initialize napi function call.".
template <std::size_t N>
Result<CallInfo<N>> read_call_info(napi_env env, napi_callback_info info) {
  CallInfo<N> call;
  call.env = env;
  call.argc = N;
  napi_status status = sys::napi_get_cb_info(env, info, &call.argc, N ? call.args.data() : nullptr,
                                             &call.this_value, &call.data);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to initialize napi function call."));
  return call;
}

//! The call information of an asynchronous static factory, keeping a reference to `this`.
template <std::size_t N>
Result<CallInfo<N>> read_call_info_for_async_factory(napi_env env, napi_callback_info info) {
  auto call = read_call_info<N>(env, info);
  if (!call) return call;
  napi_status status;
  call->kept_this = JsRef::create(env, call->this_value, RefKind::Value, &status);
  if (!call->kept_this) {
    return std::unexpected(
        napi_failure(status, "Failed to create reference for `this` in async class factory"));
  }
  return call;
}

//! The data of a function made at run time, its arguments ignored; "napi_get_cb_info failed".
inline Result<void*> function_data(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  std::size_t argc = 0;
  napi_status status = sys::napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "napi_get_cb_info failed"));
  return data;
}

//! napi_get_new_target: non-null only for `new` calls.
inline napi_value new_target(napi_env env, napi_callback_info info) {
  napi_value target = nullptr;
  if (sys::napi_get_new_target(env, info, &target) != napi_ok) return nullptr;
  return target;
}

template <auto Fn>
napi_value js_callback(napi_env env, napi_callback_info info) noexcept {
  try {
    Result<napi_value> result = Fn(env, info);
    if (result) return *result;
    std::move(result.error()).throw_into(env);
  } catch (const std::exception& e) {
    Error(Status::GenericFailure, e.what()).throw_into(env);
  } catch (...) {
    Error(Status::GenericFailure, "unknown native exception").throw_into(env);
  }
  return nullptr;
}

}  // namespace vornek::napi
