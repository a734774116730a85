#include "node/pipeline/persist.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "napi/guarded_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/promise.hpp"
#include "node/pipeline/snapshot.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;
using pipeline::PipelineError;
using runtime::Awaitable;

using Follower = napi::PromiseReceiver<std::monostate>;
using SnapshotFunction = napi::ThreadsafeFunction<pipeline::PipelineSnapshot>;
using TextFunction = napi::ThreadsafeFunction<std::string>;

Result<std::vector<napi_value>> snapshot_arguments(napi_env env,
                                                   pipeline::PipelineSnapshot& snapshot) {
  auto instance = napi::instance_from_native(env, JsPipelineSnapshot{std::move(snapshot)});
  if (!instance) return std::unexpected(std::move(instance.error()));
  return std::vector<napi_value>(1, *instance);
}

Result<std::vector<napi_value>> text_arguments(napi_env env, std::string& text) {
  auto value = napi::to_napi(env, text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::vector<napi_value>(1, *value);
}

// Follows what the function returned (JavaScript thread). undefined and null have no `then` to
// read (ObjectExpected, no text); another value without a callable `then` fails where `then` is
// called. A failed read or call may leave an exception behind: the failure goes to the stage
// loop, so nothing may reach Node as uncaught.
Result<Follower> follow_returned(napi_env env, napi_value returned) {
  Result<Follower> followed = std::unexpected(napi::Error(napi::Status::GenericFailure));
  napi_valuetype type = napi_undefined;
  napi_status status =
      returned == nullptr ? napi_generic_failure : napi::sys::napi_typeof(env, returned, &type);
  if (status != napi_ok) {
    followed = std::unexpected(napi::Error(napi::map_status(status)));
  } else if (type == napi_undefined || type == napi_null) {
    followed = std::unexpected(napi::Error(napi::Status::ObjectExpected));
  } else {
    followed = napi::PromiseRaw(env, returned).then_catch_void();
  }
  napi::clear_pending_exception(env);
  return followed;
}

PipelineError dispatch_failed(const napi::Error& error) {
  return PipelineError::persist_failed("persist callback dispatch failed: " + error.display_text());
}

PipelineError rejected(const napi::Error& error) {
  return PipelineError::persist_failed("persist callback rejected: " + error.display_text());
}

// One hook call: queue it, wait for the function's answer, then for its promise. No time-out:
// a promise that never settles holds the stage loop until the run's total time-out.
template <class V>
Awaitable<std::expected<void, PipelineError>> persist_call(
    std::shared_ptr<const napi::ThreadsafeFunction<V>> function, V payload) {
  auto calling = function->template call_async<Follower>(std::move(payload), follow_returned);
  Result<Follower> called = co_await std::move(calling);
  if (!called) co_return std::unexpected(dispatch_failed(called.error()));
  auto settling = called->recv();
  std::optional<Result<std::monostate>> settled = co_await std::move(settling);
  if (!settled)
    co_return std::unexpected(
        rejected(napi::Error(napi::Status::GenericFailure, "oneshot canceled")));
  if (!*settled) co_return std::unexpected(rejected(settled->error()));
  co_return std::expected<void, PipelineError>();
}

}  // namespace

napi::Result<std::shared_ptr<const pipeline::PersistFn>> make_persist_hook(napi_env env,
                                                                           napi_value function) {
  auto made = SnapshotFunction::create(env, function, snapshot_arguments);
  if (!made) return std::unexpected(std::move(made.error()));
  auto shared = std::make_shared<const SnapshotFunction>(std::move(*made));
  return std::make_shared<const pipeline::PersistFn>([shared](pipeline::PipelineSnapshot snapshot) {
    return persist_call<pipeline::PipelineSnapshot>(shared, std::move(snapshot));
  });
}

napi::Result<std::shared_ptr<const pipeline::PersistJsonFn>> make_persist_json_hook(
    napi_env env, napi_value function) {
  auto made = TextFunction::create(env, function, text_arguments);
  if (!made) return std::unexpected(std::move(made.error()));
  auto shared = std::make_shared<const TextFunction>(std::move(*made));
  return std::make_shared<const pipeline::PersistJsonFn>(
      [shared](std::string text) { return persist_call<std::string>(shared, std::move(text)); });
}

}  // namespace vornek::node::pipeline_area
