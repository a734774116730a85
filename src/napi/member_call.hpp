#pragma once
// The opening steps that the members of native classes share: a constructor's guard against a
// call without `new`, and an asynchronous member's prologue.

#include <cstddef>
#include <string>
#include <utility>

#include "napi/callback.hpp"
#include "napi/deferred.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::napi {

//! A constructor's arguments. A call without `new` fails with "Class constructor X cannot be
//! invoked without 'new'" (as JavaScript's own classes do): there is no object of the class to
//! wrap into then.
template <JsClass T, std::size_t N>
Result<CallInfo<N>> read_constructor_call(napi_env env, napi_callback_info info) {
  auto call = read_call_info<N>(env, info);
  if (!call) return call;
  if (new_target(env, info) == nullptr) {
    return std::unexpected(
        Error(Status::GenericFailure,
              "Class constructor " + std::string(T::kJsName) + " cannot be invoked without 'new'"));
  }
  return call;
}

//! What an asynchronous member of T has in hand before its body starts.
template <JsClass T, std::size_t N>
struct AsyncMemberCall {
  CallInfo<N> call;
  SettleHook keep;  //!< keeps `this` alive until the promise has settled
  T* self;
};

//! An asynchronous member's prologue, in its fixed order: the call's arguments, a reference
//! keeping `this` alive until the promise has settled (taken before anything is converted), and
//! the native value of `this`.
template <JsClass T, std::size_t N>
Result<AsyncMemberCall<T, N>> begin_async_member(napi_env env, napi_callback_info info) {
  auto call = read_call_info<N>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto keep = keep_until_settled(env, {call->this_value});
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto self = unwrap_this<T>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return AsyncMemberCall<T, N>{std::move(*call), std::move(*keep), *self};
}

}  // namespace vornek::napi
