// The adapter members of `ModelManager`: `loadAdapter`, `unloadAdapter`, `listAdapters`.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/adapter_records.hpp"
#include "manager/model_manager.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "node/manager/adapter_values.hpp"
#include "node/manager/manager_members.hpp"
#include "node/manager/model_manager.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {
namespace {

using napi::Result;
using AdapterManager = std::shared_ptr<manager::ModelManager>;

// Shared by the three bodies below: whatever went wrong in the manager, JavaScript sees the same
// status, and only the message tells the cases apart.
napi::Error adapter_call_failure(const llm::LlmError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// `AdapterOptions`: a required id, and a scale narrowed to the nearest float (1 when absent).
Result<llm::AdapterOptions> read_adapter_options(napi_env env, napi_value value) {
  // The name given here is the one that field errors quote, as in " on AdapterOptions.scale".
  napi::FieldReader read(env, value, "AdapterOptions");
  llm::AdapterOptions options;
  VORNEK_TRY_ASSIGN(options.adapter_id, read.required<std::string>("adapterId"));
  VORNEK_TRY_VALUE(scale, read.optional<double>("scale"));
  // The first star opens the Result, the second the optional inside it. An absent scale skips the
  // assignment and leaves the default of `AdapterOptions` in place.
  if (*scale) options.scale = static_cast<float>(**scale);
  return options;
}

// Takes everything by value because a coroutine keeps its parameters in its own frame: the
// JavaScript call that started it has returned long before the mount ends, and references to its
// locals would dangle. The shared pointer keeps the manager alive for the same span.
runtime::Awaitable<Result<std::string>> mount_body(AdapterManager manager, std::string model_id,
                                                   std::string adapter_dir,
                                                   llm::AdapterOptions options) {
  auto mounting = manager->load_adapter(std::move(model_id), std::filesystem::path(adapter_dir),
                                        std::move(options));
  std::expected<llm::AdapterHandle, llm::LlmError> handle = co_await std::move(mounting);
  if (!handle) co_return std::unexpected(adapter_call_failure(handle.error()));
  // The id the model reports, which may differ from the one asked for.
  co_return std::move(handle->adapter_id);
}

// Same ownership as in `mount_body`. There is nothing to hand back, so success resolves with
// undefined.
runtime::Awaitable<Result<napi::Undefined>> unmount_body(AdapterManager manager,
                                                         std::string model_id,
                                                         std::string adapter_id) {
  auto unmounting = manager->unload_adapter(std::move(model_id), std::move(adapter_id));
  std::expected<void, llm::LlmError> done = co_await std::move(unmounting);
  if (!done) co_return std::unexpected(adapter_call_failure(done.error()));
  co_return napi::Undefined{};
}

// Copies the native records into their JavaScript form here, without touching the environment; the
// conversion to JavaScript objects is left to `ToNapiValue<JsAdapterStatus>`.
runtime::Awaitable<Result<std::vector<JsAdapterStatus>>> list_body(AdapterManager manager,
                                                                   std::string model_id) {
  auto listing = manager->list_adapters(std::move(model_id));
  std::expected<std::vector<llm::AdapterStatus>, llm::LlmError> records =
      co_await std::move(listing);
  // A failed listing rejects and is never shown as an empty array, so an empty array means that no
  // adapter was reported.
  if (!records) co_return std::unexpected(adapter_call_failure(records.error()));
  std::vector<JsAdapterStatus> out;
  out.reserve(records->size());
  for (const llm::AdapterStatus& record : *records)
    out.push_back(JsAdapterStatus::from_status(record));
  co_return out;
}

}  // namespace

// Reads all arguments on the JavaScript thread, because a `napi_value` cannot be used from the
// coroutine. The first one that does not convert ends the call, in the order model id, directory,
// options, and then no mount has been started. `execute_future` gets the coroutine together with
// `keep`, which has to be moved last, after `member->self` was read for the manager.
Result<napi_value> js_manager_load_adapter(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 3>(env, info)));
  VORNEK_TRY_VALUE(model_id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(adapter_dir, napi::from_napi<std::string>(env, member->call.args[1]));
  VORNEK_TRY_VALUE(options, read_adapter_options(env, member->call.args[2]));
  return napi::execute_future<std::string>(env,
                                           mount_body(member->self->manager, std::move(*model_id),
                                                      std::move(*adapter_dir), std::move(*options)),
                                           std::move(member->keep));
}

// Two ids, both required: the model first, then the adapter as the model reported it when
// mounting, which may not be the id that was asked for.
Result<napi_value> js_manager_unload_adapter(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 2>(env, info)));
  VORNEK_TRY_VALUE(model_id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(adapter_id, napi::from_napi<std::string>(env, member->call.args[1]));
  return napi::execute_future<napi::Undefined>(
      env, unmount_body(member->self->manager, std::move(*model_id), std::move(*adapter_id)),
      std::move(member->keep));
}

// Follows the same steps as the two members above; the element type named in `execute_future`
// selects the converter that builds the array's objects.
Result<napi_value> js_manager_list_adapters(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 1>(env, info)));
  VORNEK_TRY_VALUE(model_id, napi::from_napi<std::string>(env, member->call.args[0]));
  return napi::execute_future<std::vector<JsAdapterStatus>>(
      env, list_body(member->self->manager, std::move(*model_id)), std::move(member->keep));
}

}  // namespace vornek::node::manager_area
