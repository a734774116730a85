// A model whose life cycle JavaScript implements, driven through the managed-model interface
// directly, for the operations that the model manager never calls on it:
//
//   lifecycleModelCall(op, hooks, argument) -> promise
//     hooks: the nine arguments of ModelManager.registerLocalModel, as an array;
//     op "isLoaded" (a boolean), "memoryBytes" (a bigint), "listAdapters" (the native records as
//     {adapterId, scale, sourceDir, memoryBytes}, so the scale shows its 32-bit narrowing),
//     "unloadAdapter" (argument {adapterId, memoryBytes, mountStrategy}; undefined, or a
//     rejection with the error's text), "pool" (the pool text of the model's device) and
//     "recordLoad" (loads the model from a worker thread of the runtime, so that the hook call is
//     queued to the JavaScript thread, and appends the outcome, "ok" or the error's text, to a
//     process-wide record, so that a load whose environment goes away can still be seen;
//     answers undefined at once).
//   lifecycleLoadRecords() -> that record, oldest first.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/adapter_records.hpp"
#include "manager/pool.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/values/bigint.hpp"
#include "node/manager/adapter_values.hpp"
#include "node/manager/lifecycle_model.hpp"
#include "runtime/runtime_asio.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::test {
namespace {

using node::manager_area::JsAdapterHandle;
using node::manager_area::JsAdapterStatus;
using node::manager_area::JsLifecycleModel;
using Model = std::shared_ptr<JsLifecycleModel>;

runtime::Awaitable<Result<bool>> probe_is_loaded(Model model) {
  auto asking = model->is_loaded();
  const bool loaded = co_await std::move(asking);
  co_return loaded;
}

runtime::Awaitable<Result<napi::BigInt>> probe_memory_bytes(Model model) {
  auto asking = model->memory_bytes();
  std::optional<std::uint64_t> bytes = co_await std::move(asking);
  co_return napi::BigInt::from_u64(bytes.value_or(0));
}

runtime::Awaitable<Result<std::vector<JsAdapterStatus>>> probe_list_adapters(Model model) {
  auto asking = model->list_adapters();
  std::vector<llm::AdapterStatus> records = co_await std::move(asking);
  std::vector<JsAdapterStatus> out;
  for (const llm::AdapterStatus& record : records)
    out.push_back(JsAdapterStatus::from_status(record));
  co_return out;
}

runtime::Awaitable<Result<napi::Undefined>> probe_unload_adapter(Model model,
                                                                 llm::AdapterHandle handle) {
  auto asking = model->unload_adapter(std::move(handle));
  std::expected<void, llm::LlmError> done = co_await std::move(asking);
  if (!done)
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, done.error().message()));
  co_return napi::Undefined{};
}

struct LoadRecords {
  std::mutex lock;
  std::vector<std::string> outcomes;
};

LoadRecords& load_records() {
  static LoadRecords records;
  return records;
}

runtime::Awaitable<void> probe_record_load(Model model) {
  auto loading = model->load();
  std::expected<void, llm::LlmError> done = co_await std::move(loading);
  LoadRecords& records = load_records();
  std::lock_guard guard(records.lock);
  records.outcomes.push_back(done ? std::string("ok") : done.error().message());
}

Result<napi_value> record_load_off_thread(napi_env env, Model model) {
  std::shared_ptr<runtime::Runtime> tasks = napi::current_runtime();
  if (!tasks) return std::unexpected(napi::Error(napi::Status::GenericFailure, "no runtime"));
  asio::co_spawn(asio::make_strand(runtime::io_context(*tasks)),
                 probe_record_load(std::move(model)), asio::detached);
  return napi::get_undefined(env);
}

Result<napi_value> js_lifecycle_load_records(napi_env env, napi_callback_info) {
  LoadRecords& records = load_records();
  std::lock_guard guard(records.lock);
  return napi::to_napi(env, std::vector<std::string>(records.outcomes));
}

Result<llm::AdapterHandle> handle_from_js(napi_env env, napi_value value) {
  auto read = napi::from_napi<JsAdapterHandle>(env, value);
  if (!read) return std::unexpected(std::move(read.error()));
  llm::AdapterHandle handle{.adapter_id = read->adapter_id,
                            .memory_bytes = read->memory_bytes.words.front(),
                            .mount_strategy = llm::MountStrategy::Attached};
  for (std::size_t i = 0; i < llm::kMountStrategyNames.size(); ++i) {
    if (llm::kMountStrategyNames[i] == read->mount_strategy)
      handle.mount_strategy = static_cast<llm::MountStrategy>(i);
  }
  return handle;
}

Result<napi_value> js_lifecycle_model_call(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto op = napi::from_napi<std::string>(env, call->args[0]);
  if (!op) return std::unexpected(std::move(op.error()));
  auto list = napi::Array::from_value(env, call->args[1]);
  if (!list) return std::unexpected(std::move(list.error()));
  auto undefined = napi::get_undefined(env);
  if (!undefined) return std::unexpected(std::move(undefined.error()));
  std::array<napi_value, 9> hooks;
  hooks.fill(*undefined);
  for (std::uint32_t i = 0; i < list->length() && i < hooks.size(); ++i) {
    auto element = list->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    hooks[i] = *element;
  }
  auto registration = node::manager_area::read_lifecycle_registration(env, hooks);
  if (!registration) return std::unexpected(std::move(registration.error()));
  Model model = std::move(registration->model);
  if (*op == "isLoaded") return napi::execute_future<bool>(env, probe_is_loaded(model));
  if (*op == "memoryBytes")
    return napi::execute_future<napi::BigInt>(env, probe_memory_bytes(model));
  if (*op == "listAdapters")
    return napi::execute_future<std::vector<JsAdapterStatus>>(env, probe_list_adapters(model));
  if (*op == "unloadAdapter") {
    auto handle = handle_from_js(env, call->args[2]);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return napi::execute_future<napi::Undefined>(env,
                                                 probe_unload_adapter(model, std::move(*handle)));
  }
  if (*op == "recordLoad") return record_load_off_thread(env, std::move(model));
  if (*op == "pool") return napi::to_napi(env, manager::pool_of(model->device()).to_string());
  return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown op " + *op));
}

}  // namespace

void register_lifecycle_model_exports() {
  napi::register_function_export("lifecycleModelCall", napi::js_callback<js_lifecycle_model_call>);
  napi::register_function_export("lifecycleLoadRecords",
                                 napi::js_callback<js_lifecycle_load_records>);
}

}  // namespace vornek::test
