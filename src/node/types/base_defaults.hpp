#pragma once
// The native defaults of the classes JavaScript extends (tool and model bases, memory bases).
// Nothing in the module calls their members, so a default runs only when a subclass left a
// member out or calls it through `super`: it converts its arguments like any member (a bad
// argument throws at once), then fails with "subclass must override <member>()" (a plain Error,
// code GenericFailure), so that the missing override shows at its first call.
//
// The bodies are coroutines: a file that instantiates them includes <asio/awaitable.hpp>.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::types {

inline napi::Error must_override(std::string_view member) {
  return napi::Error(napi::Status::GenericFailure,
                     "subclass must override " + std::string(member) + "()");
}

//! The body of an asynchronous default: fails with `error`. R is the member's declared result.
template <class R>
runtime::Awaitable<napi::Result<R>> rejects_with(napi::Error error) {
  co_return std::unexpected(std::move(error));
}

//! A base class's constructor. Ignores whatever arguments it is given: subclasses pass their own
//! to super().
template <napi::JsClass T>
napi::Result<napi_value> base_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<T, 0>(env, info)));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, T{}));
  return nullptr;
}

namespace detail {

// Converts each argument in order and drops it; the first failure is the member's.
template <class... Args, std::size_t N, std::size_t... I>
napi::Result<void> convert_and_drop(napi_env env, const std::array<napi_value, N>& args,
                                    std::index_sequence<I...>) {
  napi::Result<void> outcome;
  [[maybe_unused]] auto convert = [&]<class A>(napi_value value) {
    auto converted = napi::from_napi<A>(env, value);
    if (!converted) outcome = std::unexpected(std::move(converted.error()));
    return converted.has_value();
  };
  (void)(convert.template operator()<Args>(args[I]) && ...);
  return outcome;
}

}  // namespace detail

//! An asynchronous default: converts its arguments as Args, in order (a bad argument throws
//! before any promise exists), drops them and rejects with `failure`. R is the member's declared
//! result.
template <napi::JsClass T, class R, class... Args>
napi::Result<napi_value> convert_then_reject(napi_env env, napi_callback_info info,
                                             napi::Error failure) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<T, sizeof...(Args)>(env, info)));
  VORNEK_TRY_VALUE(arguments, (detail::convert_and_drop<Args...>(
                                  env, member->call.args, std::index_sequence_for<Args...>{})));
  return napi::execute_future<R>(env, rejects_with<R>(std::move(failure)), std::move(member->keep));
}

//! The usual default: rejects with "subclass must override <Member>()".
template <napi::JsClass T, class R, const char* Member, class... Args>
napi::Result<napi_value> rejecting_member(napi_env env, napi_callback_info info) {
  return convert_then_reject<T, R, Args...>(env, info, must_override(Member));
}

}  // namespace vornek::node::types
