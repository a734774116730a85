#pragma once
// The provider-defaults classes: `ProviderDefaults` (the defaults of chat completions),
// `BaseProviderDefaults` (the before-request hook every capability shares) and one class per
// capability with a `before` hook of its own (`EmbeddingProviderDefaults` has only the base).
//
// Every setting lives in a SharedSlot, so that several JavaScript objects can hold the same one:
// a `ProviderDefaults` handed to an `LlmProviderDefaults`, the wrapper and every `ProviderDefaults`
// its `defaults` getter returns see one set of slots, and a change through any of them is seen by
// all. Slots are written on the JavaScript thread and read by `extract` on runtime threads, hence
// one lock per slot; whoever locks several takes them outer first (a wrapper's cell, then a base,
// then the base's own slots) and never runs JavaScript under a lock.
//
// The JavaScript hooks are held (as unreferenced threadsafe functions, so they never keep Node
// running), reported through `hasBefore...` and released; nothing calls them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/content/tool_definition.hpp"
#include "llm/providers/provider_defaults.hpp"
#include "napi/error.hpp"
#include "napi/values/json.hpp"

namespace vornek::napi {
template <class V>
class ThreadsafeFunction;
}

namespace vornek::node::providers {

//! One value behind its own lock, shared by reference: copying a slot copies the reference, so
//! every holder sees every change. The value goes with the last reference.
template <class T>
class SharedSlot {
 public:
  SharedSlot() : cell_(std::make_shared<Cell>()) {}
  explicit SharedSlot(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}

  //! A copy of the value.
  T load() const {
    std::lock_guard guard(cell_->lock);
    return cell_->value;
  }

  //! Replaces the value. The old one is released after the lock is given back: a hook's
  //! threadsafe function may be released with it.
  void store(T value) const {
    std::unique_lock guard(cell_->lock);
    std::swap(cell_->value, value);
    guard.unlock();
  }

  //! Runs `visit` on the value with the lock held; what it answers is answered.
  template <class Visit>
  decltype(auto) locked(Visit&& visit) const {
    std::lock_guard guard(cell_->lock);
    return std::forward<Visit>(visit)(cell_->value);
  }

 private:
  struct Cell {
    Cell() = default;
    explicit Cell(T v) : value(std::move(v)) {}
    std::mutex lock;
    T value{};
  };
  std::shared_ptr<Cell> cell_;
};

//! The one argument a before-request hook would be called with: [operation, request].
struct BeforeRequestCall;

//! A JavaScript before-request hook; null when none is held.
using JsBeforeRequestHook = std::shared_ptr<const napi::ThreadsafeFunction<BeforeRequestCall>>;
//! A JavaScript hook called with one JSON value (before-model and per-capability hooks).
using JsJsonHook = std::shared_ptr<const napi::ThreadsafeFunction<napi::JsonValue>>;
//! A native before-request hook; nothing made from JavaScript fills it.
using NativeBeforeRequestHook = std::shared_ptr<const llm::BeforeRequestHook>;

//! What every capability's defaults share: two hook slots.
struct BaseDefaults {
  SharedSlot<NativeBeforeRequestHook> native_before_request;
  SharedSlot<JsBeforeRequestHook> before_request;

  //! Fresh slots: no native hook, `hook` (possibly none) as the before-request hook.
  static BaseDefaults create(JsBeforeRequestHook hook = {});
};

//! The defaults of chat completions: five slots. Copies share them.
struct CompletionDefaults {
  SharedSlot<BaseDefaults> base;  //!< references to a base's two hook slots
  SharedSlot<std::optional<std::string>> system_prompt;
  SharedSlot<std::vector<llm::ToolDefinition>> tools;
  SharedSlot<std::optional<events::OwnedJson>> response_format;  //!< never JSON null
  SharedSlot<JsJsonHook> before_model;

  //! Fresh slots. With a base, the new `base` slot refers to that base's hook slots; without,
  //! to a fresh base with both hooks empty.
  static CompletionDefaults create(std::optional<BaseDefaults> base = {},
                                   std::optional<std::string> system_prompt = {},
                                   std::vector<llm::ToolDefinition> tools = {},
                                   std::optional<events::OwnedJson> response_format = {},
                                   JsJsonHook before_model = {});

  //! What a completion applies, copied slot by slot (base, then its native hook, then the
  //! prompt, tools and response format). The JavaScript hooks are not part of it. Takes each
  //! slot's lock in turn; the caller may hold an outer lock.
  llm::ProviderDefaults snapshot() const;
};

//! The native value of a `ProviderDefaults` instance.
struct JsProviderDefaults {
  static constexpr std::string_view kJsName = "ProviderDefaults";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::defaults::JsProviderDefaults";
  CompletionDefaults defaults;

  //! A new `ProviderDefaults` over `defaults`' slots; "Failed to get constructor of class
  //! `ProviderDefaults` in `ToNapiValue`" when the class is not registered here.
  static napi::Result<napi_value> to_napi_value(napi_env env, CompletionDefaults defaults);
};

//! Reads an optional `ProviderDefaults` argument: undefined and null are none, any other value
//! must be an instance ("Failed to recover `JsProviderDefaults` type from napi value").
napi::Result<std::optional<CompletionDefaults>> read_optional_provider_defaults(napi_env env,
                                                                                napi_value value);

//! The threadsafe functions of the hooks, from a function value (JavaScript thread). Anything
//! but a function fails with the error of making the threadsafe function.
napi::Result<JsBeforeRequestHook> make_before_request_hook(napi_env env, napi_value function);
napi::Result<JsJsonHook> make_json_hook(napi_env env, napi_value function);

//! Declares the twelve classes and commits their blocks, interleaved in the module's load order.
void register_provider_defaults_classes();

}  // namespace vornek::node::providers
