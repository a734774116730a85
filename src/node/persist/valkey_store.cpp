/*
 * Puts a Valkey-backed checkpoint store behind promises. The callbacks convert their arguments,
 * then start a coroutine through `execute_future`. The two factories share one connecting
 * coroutine, whose product carries what is needed to build the instance afterwards. The four
 * methods pass a shared pointer to the store into the common bodies, so a running operation keeps
 * the store alive even if the JavaScript object goes away.
 */
#include "node/persist/valkey_store.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/js_ref.hpp"
#include "napi/member_call.hpp"
#include "node/persist/store_calls.hpp"

namespace vornek::node::persist_area {
namespace {

// A store a factory connected, on its way to the JavaScript thread.
using NewValkeyStore = napi::FactoryProduct<JsValkeyCheckpointStore>;

using napi::Result;

// Takes the URL and receiver by value because the coroutine can outlive the callback that started
// it. `factory` is only a view and must point at lasting text, as the literals passed below do.
runtime::Awaitable<Result<NewValkeyStore>> valkey_connect_body(std::string url,
                                                        std::optional<std::uint64_t> ttl,
                                                        napi::JsRef receiver,
                                                        std::string_view factory) {
  // Awaited in statements of their own: g++ 12 miscompiles co_await inside a conditional.
  std::expected<std::shared_ptr<persist::ValkeyCheckpointStore>, persist::PersistError> made =
      std::unexpected(persist::PersistError::storage(""));
  // Tests whether a limit was given, not its value: a `ttl` of 0 still goes to `with_ttl`. Both
  // branches assign `made`, so its initial error is never the one reported.
  if (ttl) {
    made = co_await persist::ValkeyCheckpointStore::with_ttl(std::move(url), *ttl);
  } else {
    made = co_await persist::ValkeyCheckpointStore::create(std::move(url));
  }
  if (!made) co_return std::unexpected(errors::persist_error_to_napi(made.error()));
  // The receiver and factory name travel with the store, because the JavaScript instance is made
  // only after the connection succeeds.
  co_return NewValkeyStore{JsValkeyCheckpointStore{std::move(*made)}, std::move(receiver), factory};
}

Result<napi_value> valkey_js_create(napi_env env, napi_callback_info info) {
  // This variant of the call reader also keeps `this` in a reference. A plain handle is valid only
  // until the callback returns, which is too early for an instance made later.
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  VORNEK_TRY_VALUE(url, napi::from_napi<std::string>(env, call->args[0]));
  return napi::execute_future<NewValkeyStore>(
      env, valkey_connect_body(std::move(*url), std::nullopt, std::move(call->kept_this), "create"));
}

Result<napi_value> valkey_js_with_ttl(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<2>(env, info));
  VORNEK_TRY_VALUE(url, napi::from_napi<std::string>(env, call->args[0]));
  // Read as 32 bits and widened for the store, so the largest limit that can arrive is 4294967295.
  VORNEK_TRY_VALUE(ttl, napi::from_napi<std::uint32_t>(env, call->args[1]));
  return napi::execute_future<NewValkeyStore>(
      env, valkey_connect_body(std::move(*url), std::uint64_t{*ttl}, std::move(call->kept_this),
                        "withTtl"));
}

Result<napi_value> valkey_js_save(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsValkeyCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(checkpoint, napi::unwrap<JsWorkflowCheckpoint>(env, member->call.args[0]));
  // `save_body` takes the record by value, so it is copied here, and the coroutine does not depend
  // on the JavaScript checkpoint staying alive.
  return napi::execute_future<napi::Undefined>(
      env, save_body(member->self->store, (*checkpoint)->record), std::move(member->keep));
}

Result<napi_value> valkey_js_load(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsValkeyCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  // The id goes in as text and is parsed inside `load_body`, so a malformed one rejects the
  // promise without reaching the store.
  return napi::execute_future<MaybeCheckpoint>(env, load_body(member->self->store, std::move(*id)),
                                               std::move(member->keep));
}

Result<napi_value> valkey_js_list(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsValkeyCheckpointStore, 0>(env, info)));
  // The records arrive as one result: a store error rejects the whole listing, with no partial
  // array.
  return napi::execute_future<CheckpointList>(env, list_body(member->self->store),
                                              std::move(member->keep));
}

Result<napi_value> valkey_js_delete(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsValkeyCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  // The id is parsed in the coroutine, as for `load`; success resolves with undefined.
  return napi::execute_future<napi::Undefined>(
      env, delete_body(member->self->store, std::move(*id)), std::move(member->keep));
}

}  // namespace

void commit_valkey_store_members() {
  using napi::js_callback;
  // No constructor is registered in this block; `create` and `withTtl` are the ways in, and both
  // give a promise of the store.
  napi::ClassBlock(napi::class_id_of<JsValkeyCheckpointStore>(), JsValkeyCheckpointStore::kJsName)
      .static_method("create", js_callback<valkey_js_create>)
      .method("delete", js_callback<valkey_js_delete>)
      .method("list", js_callback<valkey_js_list>)
      .method("load", js_callback<valkey_js_load>)
      .method("save", js_callback<valkey_js_save>)
      .static_method("withTtl", js_callback<valkey_js_with_ttl>)
      .commit();
}

}  // namespace vornek::node::persist_area
