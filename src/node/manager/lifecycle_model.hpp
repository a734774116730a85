#pragma once
// JsLifecycleModel: a local model whose life cycle JavaScript implements, registered through
// `ModelManager.registerLocalModel`. Each operation calls one JavaScript hook (with `this`
// undefined) on the JavaScript thread and awaits the promise it returns; the manager drives it
// like any in-process model. It answers no completions: its entry has no chat model.
//
// Failures are provider errors of "node_local_model": "model '{id}' {hook}() dispatch failed:
// {error}" when the hook could not be called, threw, or returned no promise, and "model '{id}'
// {hook}() rejected: {error}" when its promise rejected or resolved with a value of the wrong
// shape, {error} being the binding error's text ("PendingException, Error: boom",
// "GenericFailure, Error: boom"). A hook call that finds the JavaScript environment gone, or
// that is still queued when it goes, fails with the dispatch text "Closing". `is_loaded` and
// `list_adapters` report no failure: they answer false and an empty list.
//
// The record is immutable and keeps no state of its own (whether it is loaded, what is
// mounted): the manager's registry does. Concurrent operations are independent hook calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "llm/device.hpp"
#include "llm/local_model.hpp"
#include "napi/promise_call.hpp"
#include "node/manager/adapter_values.hpp"

namespace vornek::node::manager_area {

//! What the loadAdapter hook is called with: the directory as text and {adapterId, scale}.
struct AdapterMountCall {
  std::string adapter_dir;
  llm::AdapterRequest request;
};

//! The hooks of one model; the optional ones may be absent.
struct LifecycleHooks {
  napi::PromiseCallee<std::monostate, std::monostate> load;
  napi::PromiseCallee<std::monostate, std::monostate> unload;
  std::optional<napi::PromiseCallee<std::monostate, bool>> is_loaded;
  std::optional<napi::PromiseCallee<AdapterMountCall, JsAdapterHandle>> load_adapter;
  std::optional<napi::PromiseCallee<llm::AdapterHandle, std::monostate>> unload_adapter;
  std::optional<napi::PromiseCallee<std::monostate, std::vector<JsAdapterStatus>>> list_adapters;
};

class JsLifecycleModel final : public llm::LocalModel {
 public:
  JsLifecycleModel(std::string id, llm::Device device, std::uint64_t memory_estimate_bytes,
                   LifecycleHooks hooks)
      : id_(std::move(id)),
        device_(std::move(device)),
        memory_estimate_bytes_(memory_estimate_bytes),
        hooks_(std::move(hooks)) {}

  runtime::Awaitable<std::expected<void, llm::LlmError>> load() override;
  runtime::Awaitable<std::expected<void, llm::LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;
  llm::Device device() const override { return device_; }
  //! The estimate given at registration (0 without one), at once.
  runtime::Awaitable<std::optional<std::uint64_t>> memory_bytes() override;
  //! Without a loadAdapter hook the Unsupported "JS lifecycle does not implement loadAdapter".
  //! A mount strategy other than "attached", "rebuilt" or "merged" (case counts) fails with
  //! "model '{id}' loadAdapter() returned unknown mountStrategy '{text}'; expected 'attached',
  //! 'rebuilt', or 'merged'".
  runtime::Awaitable<std::expected<llm::AdapterHandle, llm::LlmError>> load_adapter(
      std::filesystem::path adapter_dir, llm::AdapterRequest request) override;
  //! Without an unloadAdapter hook the Unsupported "JS lifecycle does not implement
  //! unloadAdapter".
  runtime::Awaitable<std::expected<void, llm::LlmError>> unload_adapter(
      llm::AdapterHandle handle) override;
  runtime::Awaitable<std::vector<llm::AdapterStatus>> list_adapters() override;

  //! The load (or unload) hook, for a caller on its JavaScript thread that calls it itself
  //! (call_lifecycle_hook); null on other threads.
  napi_value hook_here(bool load) const {
    return load ? hooks_.load.function_here() : hooks_.unload.function_here();
  }
  //! How a failed call of the load (or unload) hook reads, as load() and unload() report it.
  llm::LlmError hook_failure(bool load, const napi::PromiseCallFailure& failure) const;

 private:
  std::string id_;
  llm::Device device_;
  std::uint64_t memory_estimate_bytes_;
  LifecycleHooks hooks_;
};

//! Calls a hook with `this` undefined and no arguments (its JavaScript thread): what it returned,
//! or the dispatch failure (a throw as PendingException with the thrown value's text; a call
//! refused because the environment is stopping as Closing).
napi::Result<napi::PromiseRaw> call_lifecycle_hook(napi_env env, napi_value function);

//! A model as registerLocalModel makes it, with the id and estimate it is registered under.
struct LifecycleRegistration {
  std::string id;
  std::shared_ptr<JsLifecycleModel> model;
  std::uint64_t memory_estimate_bytes = 0;
};

//! Converts registerLocalModel's nine arguments in order (JavaScript thread): id, load, unload,
//! isLoaded, memoryEstimateBytes, device, loadAdapter, unloadAdapter, listAdapters. The first
//! that fails is returned; the hooks made before it are released.
napi::Result<LifecycleRegistration> read_lifecycle_registration(
    napi_env env, std::span<const napi_value, 9> args);

}  // namespace vornek::node::manager_area
