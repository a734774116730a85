#pragma once
// What the two native checkpoint stores' JavaScript classes share: the results their promises
// resolve with, and the bodies of `save`, `load`, `list` and `delete` over either store. The
// bodies are templates on the store, compiled where a class instantiates them (a file that has
// included <asio/awaitable.hpp>).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "napi/error.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/persist_error.hpp"
#include "node/persist/checkpoint.hpp"
#include "persist/workflow_checkpoint.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::node::persist_area {

//! `load`'s result: a new `WorkflowCheckpoint`, or null.
struct MaybeCheckpoint {
  std::optional<persist::WorkflowCheckpoint> record;
};
//! `list`'s result: an array of new `WorkflowCheckpoint` objects, in order.
struct CheckpointList {
  std::vector<persist::WorkflowCheckpoint> records;
};

//! A run id text as the stores take it; a bad one is a plain Error (GenericFailure) with the
//! UUID parser's description.
inline napi::Result<common::Uuid> parse_run_id(const std::string& text) {
  auto id = common::Uuid::parse(text);
  if (!id) return std::unexpected(napi::Error(napi::Status::GenericFailure, id.error().message()));
  return *id;
}

// Each result type is a defaulted template parameter: a return type that depends on one keeps
// the coroutine from being compiled before it is used.
template <class Store, class R = napi::Undefined>
runtime::Awaitable<napi::Result<R>> save_body(std::shared_ptr<Store> store,
                                                            persist::WorkflowCheckpoint record) {
  auto saved = co_await store->save(std::move(record));
  if (!saved) co_return std::unexpected(errors::persist_error_to_napi(saved.error()));
  co_return R{};
}

template <class Store, class R = MaybeCheckpoint>
runtime::Awaitable<napi::Result<R>> load_body(std::shared_ptr<Store> store,
                                                            std::string run_id) {
  auto id = parse_run_id(run_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loaded = co_await store->load(*id);
  if (!loaded) co_return std::unexpected(errors::persist_error_to_napi(loaded.error()));
  co_return R{std::move(*loaded)};
}

template <class Store, class R = CheckpointList>
runtime::Awaitable<napi::Result<R>> list_body(std::shared_ptr<Store> store) {
  auto listed = co_await store->list();
  if (!listed) co_return std::unexpected(errors::persist_error_to_napi(listed.error()));
  co_return R{std::move(*listed)};
}

template <class Store, class R = napi::Undefined>
runtime::Awaitable<napi::Result<R>> delete_body(std::shared_ptr<Store> store,
                                                              std::string run_id) {
  auto id = parse_run_id(run_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto removed = co_await store->remove(*id);
  if (!removed) co_return std::unexpected(errors::persist_error_to_napi(removed.error()));
  co_return R{};
}

}  // namespace vornek::node::persist_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::persist_area::MaybeCheckpoint> {
  static Result<napi_value> to_napi_value(napi_env env, node::persist_area::MaybeCheckpoint value);
};

template <>
struct ToNapiValue<node::persist_area::CheckpointList> {
  static Result<napi_value> to_napi_value(napi_env env, node::persist_area::CheckpointList value);
};

}  // namespace vornek::napi
