#include "node/persist/redb_store.hpp"

#include <asio/awaitable.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/deferred.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "node/persist/store_calls.hpp"

namespace vornek::node::persist_area {
namespace {

using napi::Result;

template <std::size_t N>
Result<napi_value> redb_opened(
    napi::CallInfo<N>& call,
    std::expected<std::shared_ptr<persist::RedbCheckpointStore>, persist::PersistError> store,
    std::string_view factory) {
  if (!store) return std::unexpected(errors::persist_error_to_napi(store.error()));
  return napi::factory_instance(call, JsRedbCheckpointStore{std::move(*store)}, factory);
}

Result<napi_value> redb_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  return redb_opened(*call, persist::RedbCheckpointStore::open(*path), "create");
}

Result<napi_value> redb_js_in_memory(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  return redb_opened(*call, persist::RedbCheckpointStore::in_memory(), "inMemory");
}

using StoreWrite = runtime::Awaitable<std::expected<void, persist::PersistError>>;

// The promise of an outcome known at the call (an in-memory store's work, a file store's recent
// row, a run id that does not parse): settled at the loop's next turn, as a task's outcome is,
// without starting a task to carry it there.
template <class T>
Result<napi_value> redb_settled(napi_env env, Result<T> outcome, napi::SettleHook keep) {
  auto made = napi::JsDeferred<T>::create(env, std::move(keep));
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  if (outcome) {
    std::move(deferred).resolve(std::move(*outcome));
  } else {
    std::move(deferred).reject(std::move(outcome.error()));
  }
  return promise;
}

template <class T, class V>
Result<T> redb_outcome(std::expected<V, persist::PersistError> outcome) {
  if (!outcome) return std::unexpected(errors::persist_error_to_napi(outcome.error()));
  if constexpr (std::is_void_v<V>) {
    return T{};
  } else {
    return T{std::move(*outcome)};
  }
}

// The promise's side of a save or removal that the store queued (or, in memory, did) at the
// call; a run id that did not parse rejects.
runtime::Awaitable<Result<napi::Undefined>> redb_written(Result<StoreWrite> writing) {
  if (!writing) co_return std::unexpected(std::move(writing.error()));
  auto written = co_await std::move(*writing);
  if (!written) co_return std::unexpected(errors::persist_error_to_napi(written.error()));
  co_return napi::Undefined{};
}

// The record is encoded at the call, from the wrapped one: the body needs no copy of it, and
// saves made one after another reach the store in that order.
Result<napi_value> redb_js_save(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsRedbCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(checkpoint, napi::unwrap<JsWorkflowCheckpoint>(env, member->call.args[0]));
  persist::RedbCheckpointStore& store = *member->self->store;
  if (store.is_in_memory())
    return redb_settled(env, redb_outcome<napi::Undefined>(store.save_blocking((*checkpoint)->record)),
                        std::move(member->keep));
  return napi::execute_future<napi::Undefined>(env, redb_written(store.save((*checkpoint)->record)),
                                               std::move(member->keep));
}

Result<napi_value> redb_js_load(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsRedbCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  auto run_id = parse_run_id(*id);
  if (!run_id)
    return redb_settled<MaybeCheckpoint>(env, std::unexpected(std::move(run_id.error())),
                                         std::move(member->keep));
  // An in-memory store, or a file store's recent row, answers here; the file is read on the
  // blocking pool.
  if (auto now = member->self->store->load_now(*run_id))
    return redb_settled(env, redb_outcome<MaybeCheckpoint>(std::move(*now)),
                        std::move(member->keep));
  return napi::execute_future<MaybeCheckpoint>(env, load_body(member->self->store, std::move(*id)),
                                               std::move(member->keep));
}

Result<napi_value> redb_js_list(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsRedbCheckpointStore, 0>(env, info)));
  // A listing decodes every record: even in memory it runs on the runtime, not on this thread.
  return napi::execute_future<CheckpointList>(env, list_body(member->self->store),
                                              std::move(member->keep));
}

Result<napi_value> redb_js_delete(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsRedbCheckpointStore, 1>(env, info)));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, member->call.args[0]));
  persist::RedbCheckpointStore& store = *member->self->store;
  auto run_id = parse_run_id(*text);
  if (!run_id && store.is_in_memory())
    return redb_settled<napi::Undefined>(env, std::unexpected(std::move(run_id.error())),
                                         std::move(member->keep));
  if (!run_id)
    return napi::execute_future<napi::Undefined>(
        env, redb_written(std::unexpected(std::move(run_id.error()))), std::move(member->keep));
  if (store.is_in_memory())
    return redb_settled(env, redb_outcome<napi::Undefined>(store.remove_blocking(*run_id)),
                        std::move(member->keep));
  return napi::execute_future<napi::Undefined>(env, redb_written(store.remove(*run_id)),
                                               std::move(member->keep));
}

}  // namespace

void commit_redb_store_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsRedbCheckpointStore>(), JsRedbCheckpointStore::kJsName)
      .static_method("create", js_callback<redb_js_create>)
      .method("delete", js_callback<redb_js_delete>)
      .static_method("inMemory", js_callback<redb_js_in_memory>)
      .method("list", js_callback<redb_js_list>)
      .method("load", js_callback<redb_js_load>)
      .method("save", js_callback<redb_js_save>)
      .commit();
}

}  // namespace vornek::node::persist_area

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::persist_area::MaybeCheckpoint>::to_napi_value(
    napi_env env, node::persist_area::MaybeCheckpoint value) {
  if (!value.record) return Object::get_null(env);
  return node::persist_area::JsWorkflowCheckpoint::to_napi_value(env, std::move(*value.record));
}

Result<napi_value> ToNapiValue<node::persist_area::CheckpointList>::to_napi_value(
    napi_env env, node::persist_area::CheckpointList value) {
  napi_value array = nullptr;
  napi_status status = sys::napi_create_array_with_length(env, value.records.size(), &array);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to create napi Array"));
  for (std::size_t i = 0; i < value.records.size(); ++i) {
    auto item =
        node::persist_area::JsWorkflowCheckpoint::to_napi_value(env, std::move(value.records[i]));
    if (!item) return item;
    status = sys::napi_set_element(env, array, static_cast<std::uint32_t>(i), *item);
    if (status != napi_ok)
      return std::unexpected(
          napi_failure(status, fmt::format("Failed to set element with index `{}`", i)));
  }
  return array;
}

}  // namespace vornek::napi
