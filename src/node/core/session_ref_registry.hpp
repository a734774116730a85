#pragma once
// `SessionRefRegistry`: a registry of session references made from JavaScript, each object
// holding one share of its own native registry. Every method returns a promise; its body runs
// on the task runtime and holds only copied keys, owned values and registry shares.

#include <array>
#include <cstddef>
#include <functional>  // std::move_only_function, which napi/deferred.hpp uses
#include <memory>
#include <string_view>

#include "core/session_ref.hpp"
#include "napi/callback.hpp"
#include "napi/deferred.hpp"
#include "napi/object_wrap.hpp"
#include "node/core/ref_release.hpp"

namespace vornek::node::workflow_state {

struct JsSessionRefRegistry {
  static constexpr std::string_view kJsName = "SessionRefRegistry";
  static constexpr std::string_view kNativePath =
      "vornek_node::core::session_ref::JsSessionRefRegistry";
  std::shared_ptr<core::SessionRefRegistry> registry;
};

//! What a registry member has in hand before its body starts.
template <std::size_t N>
struct RegistryCall {
  napi::CallInfo<N> call;
  napi::SettleHook keep;  //!< pins `this` and the borrowed arguments until the promise settles
  std::shared_ptr<core::SessionRefRegistry> registry;
};

//! A registry member's prologue: the call's N arguments, references on `this` and on the first
//! `Borrowed` arguments (class instances the member unwraps), then `this`'s registry.
template <std::size_t N, std::size_t Borrowed>
napi::Result<RegistryCall<N>> begin_registry_call(napi_env env, napi_callback_info info) {
  static_assert(Borrowed <= N);
  auto call = napi::read_call_info<N>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  std::array<napi_value, Borrowed + 1> pinned{call->this_value};
  for (std::size_t i = 0; i < Borrowed; ++i) pinned[i + 1] = call->args[i];
  auto keep = pin_until_settled(env, pinned);
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto self = napi::unwrap_this<JsSessionRefRegistry>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return RegistryCall<N>{std::move(*call), std::move(*keep), (*self)->registry};
}

//! A registry failure as JavaScript sees it: its sentence, GenericFailure.
napi::Error session_ref_error_to_napi(const core::SessionRefError& error);

//! The member callbacks of remote entries (remote_refs.cpp).
napi_value js_registry_get_remote(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_insert_remote(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_is_remote(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_remote_entries(napi_env env, napi_callback_info info) noexcept;
napi_value js_registry_transfer_ref(napi_env env, napi_callback_info info) noexcept;

}  // namespace vornek::node::workflow_state
