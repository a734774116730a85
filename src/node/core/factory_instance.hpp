#pragma once
// The instance a static factory of this area returns. As napi::factory_instance (the receiver is
// constructed while native construction is suppressed, so a subclass receiver gives a subclass
// instance), but the failures name the factory ("Failed to create instance of class `fromJson`").

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::workflow_state {

//! A new instance of the call's receiver owning `value`. When the receiver's construction throws,
//! fails with status PendingException and leaves that exception pending; `value` is dropped on
//! every failure.
template <napi::JsClass T, std::size_t N>
napi::Result<napi_value> factory_instance(const napi::CallInfo<N>& call, T value,
                                          std::string_view factory) {
  napi_value instance = nullptr;
  napi_status status;
  {
    napi::ConstructingFromNative guard;
    status = napi::sys::napi_new_instance(call.env, call.this_value, 0, nullptr, &instance);
  }
  if (status == napi_pending_exception)
    return std::unexpected(napi::Error(napi::Status::PendingException));
  if (status != napi_ok) {
    return std::unexpected(napi::napi_failure(
        status, fmt::format("Failed to create instance of class `{}`", factory)));
  }
  auto storage = napi::detail::attach<T>(call.env, instance, std::move(value),
                                         "Failed to initialize class `{}`", factory);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return instance;
}

}  // namespace vornek::node::workflow_state
