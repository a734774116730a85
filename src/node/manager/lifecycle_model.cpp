/*
 * Lets a model written in JavaScript stand behind the native local-model interface. Registration
 * reads nine positional arguments on the JavaScript thread, wraps the hooks as callees that can be
 * awaited from the task runtime, and hands the finished model to the manager. Later each native
 * call goes through `await_hook`, which sends the argument to the JavaScript thread, where a small
 * caller function builds the JavaScript values and calls the hook. The settled result comes back
 * converted, or as a provider error that names the model and the hook. Optional hooks that are
 * absent yield a fixed answer or an unsupported error.
 */
#include "node/manager/lifecycle_model.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "manager/model_manager.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/manager/manager_members.hpp"
#include "node/manager/model_manager.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {
namespace {

using llm::LlmError;
using napi::Result;

// What the hook coroutines yield: the converted value, or an error that already names model and
// hook.
template <class T>
using Outcome = runtime::Awaitable<std::expected<T, LlmError>>;

// ---------------------------------------------------------------------------------------------
// Calling a hook (JavaScript thread)

// The hook with `this` undefined. A throw becomes PendingException with the thrown value as text
// (String(value): "Error: boom"), so that the dispatch message shows what was thrown.
Result<napi::PromiseRaw> call_hook_function(napi_env env, napi_value function,
                                            std::span<const napi_value> arguments) {
  VORNEK_TRY_VALUE(receiver, napi::get_undefined(env));
  napi_value returned = nullptr;
  // The arguments are borrowed for this call only, so callers may pass arrays on their own stack.
  const napi_status status = napi::sys::napi_call_function(
      env, *receiver, function, arguments.size(), arguments.data(), &returned);
  if (status == napi_pending_exception) {
    // Node refuses calls once the environment is stopping, with this status but nothing pending:
    // the call came too late, as one that finds the environment gone.
    bool pending = false;
    // Tells a real throw from a refused call, as both arrive with the same status.
    napi::sys::napi_is_exception_pending(env, &pending);
    if (!pending) return std::unexpected(napi::Error(napi::Status::Closing));
    napi_value thrown = nullptr;
    // Clearing is required: while an exception is pending, most further Node-API calls fail, and
    // it would surface later in unrelated code. The text is taken from the value afterwards.
    napi::sys::napi_get_and_clear_last_exception(env, &thrown);
    // If the thrown value cannot be turned into text, the error is still returned, with an empty
    // message.
    auto text = napi::coerce_to_string(env, thrown);
    return std::unexpected(napi::Error(napi::Status::PendingException, text ? *text : ""));
  }
  // Covers failures that are no exception, such as a function value that cannot be called; the
  // status itself then becomes the error.
  if (status != napi_ok || returned == nullptr)
    return std::unexpected(napi::Error(napi::map_status(status)));
  return napi::PromiseRaw(env, returned);
}

}  // namespace

// Opens the bare call to code outside this file, which cannot reach the unnamed namespace.
Result<napi::PromiseRaw> call_lifecycle_hook(napi_env env, napi_value function) {
  return call_hook_function(env, function, {});
}

namespace {

// The ignored argument is there so that hooks without parameters fit the same caller shape as
// those with one.
Result<napi::PromiseRaw> call_bare_hook(napi_env env, napi_value function, std::monostate&) {
  return call_hook_function(env, function, {});
}

// (directory, {adapterId, scale}): adapterId defined, then scale set.
Result<napi::PromiseRaw> call_mount_hook(napi_env env, napi_value function,
                                         AdapterMountCall& call) {
  // Runs on the JavaScript thread once the call is delivered, which is why the directory travels
  // as text in `AdapterMountCall` and becomes a JavaScript value only here.
  VORNEK_TRY_VALUE(dir, napi::to_napi(env, call.adapter_dir));
  napi::ResultObject spec(env);
  spec.required("adapterId", call.request.adapter_id)
      .optional("scale", std::optional<double>(call.request.scale));
  VORNEK_TRY_VALUE(options, spec.finish());
  const napi_value arguments[2] = {*dir, *options};
  return call_hook_function(env, function, arguments);
}

// ({adapterId, memoryBytes, mountStrategy}), defined together.
Result<napi::PromiseRaw> call_unmount_hook(napi_env env, napi_value function,
                                           llm::AdapterHandle& handle) {
  // The hook gets a new object built from the native handle, not the one its `loadAdapter`
  // returned: further properties set there are gone, and comparing the two by identity fails. The
  // byte count goes out as a BigInt because a number is exact only up to 2^53.
  napi::ResultObject spec(env);
  spec.required("adapterId", handle.adapter_id)
      .required("memoryBytes", napi::BigInt::from_u64(handle.memory_bytes))
      .required("mountStrategy", llm::mount_strategy_name(handle.mount_strategy));
  VORNEK_TRY_VALUE(argument, spec.finish());
  // Views the single local value as an array of one, which lives until the call has returned.
  return call_hook_function(env, function, std::span<const napi_value>(&*argument, 1));
}

// ---------------------------------------------------------------------------------------------
// Awaiting a hook (task runtime)

// A dropped call is one whose environment went away before it ran (or while it was queued):
// that is the closing of the environment, reported like a call that found it gone.
bool call_was_dropped(const napi::PromiseCallFailure& failure) {
  // Status and stage alone would also match other dispatch failures, so the reason text has to
  // equal the one the dropped-call error carries.
  return failure.stage == napi::PromiseCallStage::Dispatch &&
         failure.error.status == napi::Status::GenericFailure &&
         failure.error.reason == napi::detail::call_dropped_error().reason;
}

// The fixed provider name marks errors as coming from a JavaScript model; the model's id is in the
// message.
LlmError lifecycle_provider_error(std::string message) {
  return LlmError::provider("node_local_model", std::move(message));
}

// Turns the stage at which a call failed into its wording. "dispatch failed" means that the hook
// never returned a promise to wait for, "rejected" that the wait ended badly. For a model "m1"
// whose `load` promise was collected unsettled, the text is "model 'm1' load() rejected:
// GenericFailure, oneshot canceled".
LlmError hook_failure(const std::string& id, std::string_view hook,
                      const napi::PromiseCallFailure& failure) {
  switch (failure.stage) {
    case napi::PromiseCallStage::Dispatch:
      // A dropped call is shown as the bare word "Closing" in place of its own text.
      return lifecycle_provider_error(fmt::format(
          "model '{}' {}() dispatch failed: {}", id, hook,
          call_was_dropped(failure) ? std::string("Closing") : failure.error.display_text()));
    case napi::PromiseCallStage::Unsettled:
      // Collected without settling: it never will.
      return lifecycle_provider_error(
          fmt::format("model '{}' {}() rejected: GenericFailure, oneshot canceled", id, hook));
    // Leaves the switch for the shared return below, which shows the error's own text.
    case napi::PromiseCallStage::Raised:
      break;
  }
  return lifecycle_provider_error(
      fmt::format("model '{}' {}() rejected: {}", id, hook, failure.error.display_text()));
}

// The common path of all hooks. Callee, id and argument are taken by value, so the coroutine frame
// owns them for as long as JavaScript needs to settle. `name` is only a view: callers must pass
// text that outlives the wait, as the string literals below do.
template <class V, class T>
Outcome<T> await_hook(napi::PromiseCallee<V, T> hook, std::string id, std::string_view name,
                      V argument) {
  auto calling = hook.call(std::move(argument));
  std::expected<T, napi::PromiseCallFailure> reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(hook_failure(id, name, reply.error()));
  T value = std::move(*reply);
  co_return value;
}

// Uses the position of the name as the enumerator, so `kMountStrategyNames` has to stay in the
// order of `MountStrategy`. The match is exact: "Attached" or an empty text finds nothing.
std::optional<llm::MountStrategy> mount_strategy_named(std::string_view text) {
  for (std::size_t i = 0; i < llm::kMountStrategyNames.size(); ++i) {
    if (llm::kMountStrategyNames[i] == text) return static_cast<llm::MountStrategy>(i);
  }
  return std::nullopt;
}

}  // namespace

// Gives code that calls the load or unload hook by another path the same error texts as the
// methods below.
LlmError JsLifecycleModel::hook_failure(bool load, const napi::PromiseCallFailure& failure) const {
  return manager_area::hook_failure(id_, load ? "load" : "unload", failure);
}

// Whatever the hook resolves with is ignored; the fact that it settled without an error is the
// success.
runtime::Awaitable<std::expected<void, LlmError>> JsLifecycleModel::load() {
  auto calling = await_hook(hooks_.load, id_, "load", std::monostate{});
  std::expected<std::monostate, LlmError> done = co_await std::move(calling);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, LlmError>();
}

// Mirrors `load`, with the same rule that only the settling counts.
runtime::Awaitable<std::expected<void, LlmError>> JsLifecycleModel::unload() {
  auto calling = await_hook(hooks_.unload, id_, "unload", std::monostate{});
  std::expected<std::monostate, LlmError> done = co_await std::move(calling);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, LlmError>();
}

// The return type has no room for an error, so doubt is answered with false.
runtime::Awaitable<bool> JsLifecycleModel::is_loaded() {
  if (!hooks_.is_loaded) co_return false;
  auto calling = await_hook(*hooks_.is_loaded, id_, "isLoaded", std::monostate{});
  std::expected<bool, LlmError> loaded = co_await std::move(calling);
  // A hook that throws, rejects or resolves with something that does not convert to a boolean
  // counts as not loaded, and its error text is dropped.
  co_return loaded.value_or(false);
}

// Answers with the figure given at registration and does not ask JavaScript. A model registered
// without an estimate was given 0.
runtime::Awaitable<std::optional<std::uint64_t>> JsLifecycleModel::memory_bytes() {
  co_return memory_estimate_bytes_;
}

runtime::Awaitable<std::expected<llm::AdapterHandle, LlmError>> JsLifecycleModel::load_adapter(
    std::filesystem::path adapter_dir, llm::AdapterRequest request) {
  // A missing hook is reported as unsupported, not as a provider failure, so callers can tell a
  // model without adapters from one whose mount failed.
  if (!hooks_.load_adapter)
    co_return std::unexpected(LlmError::unsupported("JS lifecycle does not implement loadAdapter"));
  // Bytes of the path that are not valid UTF-8 reach the hook as U+FFFD.
  AdapterMountCall call{common::utf8_lossy(adapter_dir.native()), std::move(request)};
  auto calling = await_hook(*hooks_.load_adapter, id_, "loadAdapter", std::move(call));
  std::expected<JsAdapterHandle, LlmError> reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply is converted with the strategy as plain text, so an unknown name can be reported
  // here with the model's id and the text received.
  const std::optional<llm::MountStrategy> strategy = mount_strategy_named(reply->mount_strategy);
  if (!strategy) {
    co_return std::unexpected(lifecycle_provider_error(fmt::format(
        "model '{}' loadAdapter() returned unknown mountStrategy '{}'; expected 'attached', "
        "'rebuilt', or 'merged'",
        id_, reply->mount_strategy)));
  }
  // The id comes from the reply, not from the request, and later calls have to use this one. Of
  // the byte count the lowest word is kept, so a negative BigInt loses its sign.
  llm::AdapterHandle handle{.adapter_id = std::move(reply->adapter_id),
                            .memory_bytes = reply->memory_bytes.words.front(),
                            .mount_strategy = *strategy};
  co_return handle;
}

runtime::Awaitable<std::expected<void, LlmError>> JsLifecycleModel::unload_adapter(
    llm::AdapterHandle handle) {
  if (!hooks_.unload_adapter) {
    co_return std::unexpected(
        LlmError::unsupported("JS lifecycle does not implement unloadAdapter"));
  }
  // The whole handle is sent, as the hook is shown all three of its fields and not just the id.
  auto calling = await_hook(*hooks_.unload_adapter, id_, "unloadAdapter", std::move(handle));
  std::expected<std::monostate, LlmError> done = co_await std::move(calling);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, LlmError>();
}

// With no way to return an error, a missing hook and a failed one both give an empty list, so an
// empty result does not prove that nothing is mounted.
runtime::Awaitable<std::vector<llm::AdapterStatus>> JsLifecycleModel::list_adapters() {
  std::vector<llm::AdapterStatus> out;
  if (!hooks_.list_adapters) co_return out;
  auto calling = await_hook(*hooks_.list_adapters, id_, "listAdapters", std::monostate{});
  std::expected<std::vector<JsAdapterStatus>, LlmError> listed = co_await std::move(calling);
  if (!listed) co_return out;
  // Narrows each entry to the native record, where scale and byte count take their native width.
  for (const JsAdapterStatus& status : *listed) out.push_back(status.to_status());
  co_return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// registerLocalModel

template <class V, class T>
Result<std::optional<napi::PromiseCallee<V, T>>> optional_hook(napi_env env, napi_value value,
                                                               napi::PromiseCaller<V> caller,
                                                               napi::ResolvedConverter<T> convert) {
  // The result has two layers: an error when the value cannot be made into a callee, and an empty
  // optional when it is undefined or null. The second is what the methods above test before they
  // call.
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return std::optional<napi::PromiseCallee<V, T>>();
  VORNEK_TRY_VALUE(hook, napi::PromiseCallee<V, T>::create(env, value, caller, convert));
  return std::optional<napi::PromiseCallee<V, T>>(std::move(*hook));
}

// A device text that does not parse places the model on the CPU, without a word: the device
// only chooses the pool.
llm::Device lifecycle_device(const std::optional<std::string>& text) {
  if (!text) return llm::Device::Cpu{};
  std::expected<llm::Device, LlmError> parsed = llm::Device::parse(*text);
  if (!parsed) return llm::Device::Cpu{};
  return std::move(*parsed);
}

// Owns the manager and the registration until the manager has taken the model, then resolves with
// undefined.
runtime::Awaitable<Result<napi::Undefined>> register_lifecycle_body(
    std::shared_ptr<manager::ModelManager> manager, LifecycleRegistration registration) {
  auto registering =
      manager->register_local(std::move(registration.id), std::move(registration.model),
                              registration.memory_estimate_bytes);
  co_await std::move(registering);
  co_return napi::Undefined{};
}

}  // namespace

// Needs the environment, so it runs in full on the JavaScript thread before anything is
// registered. The arguments are converted in their order and the first failure ends the reading,
// which leaves the manager untouched. `load` and `unload` are required, while the other four hooks
// may be undefined or null.
Result<LifecycleRegistration> read_lifecycle_registration(napi_env env,
                                                          std::span<const napi_value, 9> args) {
  using Bare = std::monostate;
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, args[0]));
  // The value the promise resolves with is dropped by `resolved_ignored`, so `load` may resolve
  // with anything.
  VORNEK_TRY_VALUE(load, (napi::PromiseCallee<Bare, Bare>::create(env, args[1], &call_bare_hook,
                                                                  &napi::resolved_ignored)));
  VORNEK_TRY_VALUE(unload, (napi::PromiseCallee<Bare, Bare>::create(env, args[2], &call_bare_hook,
                                                                    &napi::resolved_ignored)));
  VORNEK_TRY_VALUE(is_loaded, (optional_hook<Bare, bool>(env, args[3], &call_bare_hook,
                                                         &napi::from_napi<bool>)));
  VORNEK_TRY_VALUE(estimate, napi::from_napi<std::optional<napi::BigInt>>(env, args[4]));
  VORNEK_TRY_VALUE(device, napi::from_napi<std::optional<std::string>>(env, args[5]));
  VORNEK_TRY_VALUE(load_adapter,
                   (optional_hook<AdapterMountCall, JsAdapterHandle>(
                       env, args[6], &call_mount_hook, &napi::from_napi<JsAdapterHandle>)));
  VORNEK_TRY_VALUE(unload_adapter, (optional_hook<llm::AdapterHandle, Bare>(
                                       env, args[7], &call_unmount_hook, &napi::resolved_ignored)));
  VORNEK_TRY_VALUE(list_adapters, (optional_hook<Bare, std::vector<JsAdapterStatus>>(
                                      env, args[8], &call_bare_hook,
                                      &napi::from_napi<std::vector<JsAdapterStatus>>)));
  // The estimate's lowest 64-bit word: sign and higher words are dropped.
  const std::uint64_t bytes = *estimate ? (*estimate)->words.front() : 0;
  // The order is positional and has to follow the fields of `LifecycleHooks`. `load` and `unload`
  // have the same type, so swapping them would still compile.
  LifecycleHooks hooks{std::move(*load),           std::move(*unload),
                       std::move(*is_loaded),      std::move(*load_adapter),
                       std::move(*unload_adapter), std::move(*list_adapters)};
  // The id is copied into the model here because the registration below takes the original by
  // move. Model and registration get the same byte count, so `memory_bytes` agrees with what the
  // manager is told.
  auto model =
      std::make_shared<JsLifecycleModel>(*id, lifecycle_device(*device), bytes, std::move(hooks));
  return LifecycleRegistration{std::move(*id), std::move(model), bytes};
}

// Argument errors surface before a task exists; after that, the promise follows
// `register_lifecycle_body`.
Result<napi_value> js_manager_register_local_model(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 9>(env, info)));
  VORNEK_TRY_VALUE(registration, read_lifecycle_registration(env, member->call.args));
  return napi::execute_future<napi::Undefined>(
      env, register_lifecycle_body(member->self->manager, std::move(*registration)),
      std::move(member->keep));
}

}  // namespace vornek::node::manager_area
