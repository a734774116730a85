// The in-process model behind a `Model`: only in-process engines give a `Model` one, and the
// cache and retry decorators pass it on. Every other `Model` is never loaded and has no memory
// figure.
#include "node/providers/model_lifecycle.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "llm/local_model.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_members.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// Rejection texts for load() and unload() on a null model. The two reporting bodies need none,
// since they answer without failing.
constexpr const char* kModelLoadUnsupported =
    "load() is only supported for local in-process providers (mistralrs, llama.cpp, candle)";
constexpr const char* kModelUnloadUnsupported =
    "unload() is only supported for local in-process providers";

// The shared pointer is taken by value so that the coroutine frame owns a reference across the
// co_await; a reference parameter could dangle once the caller has moved on.
runtime::Awaitable<Result<napi::Undefined>> model_load_body(
    std::shared_ptr<llm::LocalModel> local) {
  // Tested inside the coroutine, so a missing model comes out through the same Result as a failed
  // load and settles the promise the same way.
  if (!local)
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, kModelLoadUnsupported));
  auto loaded = co_await local->load();
  if (!loaded) co_return std::unexpected(errors::llm_error_to_napi(loaded.error()));
  co_return napi::Undefined{};
}

// A null model is an error here too, although it counts as not loaded: unload() on such a `Model`
// rejects instead of quietly succeeding.
runtime::Awaitable<Result<napi::Undefined>> model_unload_body(
    std::shared_ptr<llm::LocalModel> local) {
  if (!local) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, kModelUnloadUnsupported));
  }
  auto unloaded = co_await local->unload();
  if (!unloaded) co_return std::unexpected(errors::llm_error_to_napi(unloaded.error()));
  co_return napi::Undefined{};
}

}  // namespace

runtime::Awaitable<Result<bool>> local_model_is_loaded(std::shared_ptr<llm::LocalModel> local) {
  // No model is a plain answer, not an error, so a caller can ask this of either kind of `Model`
  // before trying load().
  if (!local) co_return false;
  co_return co_await local->is_loaded();
}

runtime::Awaitable<Result<std::optional<std::int64_t>>> local_model_memory_bytes(
    std::shared_ptr<llm::LocalModel> local) {
  if (!local) co_return std::optional<std::int64_t>();
  std::optional<std::uint64_t> bytes = co_await local->memory_bytes();
  if (!bytes) co_return std::optional<std::int64_t>();
  // The cap comes before the cast, because an unsigned value above the signed maximum would turn
  // negative: 2^63 becomes 2^63 - 1, while 4096 passes unchanged.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  co_return std::optional<std::int64_t>(static_cast<std::int64_t>(std::min(*bytes, kLargest)));
}

// The template arguments pick the handle's field and the body to run; the body's by-value
// parameter copies the handle, so the running load holds its own reference.
Result<napi_value> model_load(napi_env env, napi_callback_info info) {
  return lifecycle_member<napi::Undefined, &JsModel::local_model, model_load_body>(env, info);
}

Result<napi_value> model_unload(napi_env env, napi_callback_info info) {
  return lifecycle_member<napi::Undefined, &JsModel::local_model, model_unload_body>(env, info);
}

Result<napi_value> model_is_loaded(napi_env env, napi_callback_info info) {
  return lifecycle_member<bool, &JsModel::local_model, local_model_is_loaded>(env, info);
}

Result<napi_value> model_memory_bytes(napi_env env, napi_callback_info info) {
  return lifecycle_member<std::optional<std::int64_t>, &JsModel::local_model,
                          local_model_memory_bytes>(env, info);
}

}  // namespace vornek::node::providers
