#pragma once
// The host of a `CustomProvider` whose work JavaScript does: each capability operation calls the
// method of the JavaScript object bound for it, with the request as one snake_case JSON value,
// awaits the promise the method returns and reads the reply into the operation's record.
//
// Binding happens once, on the JavaScript thread; afterwards the host is only read, from any
// thread, and reaches JavaScript only through the methods' threadsafe functions (never blocking a
// thread: the call and the promise are awaited through one-shot hand-overs).
//
// Failures, each an LlmError naming the snake_case operation key ("clone_voice"):
// - a method the object does not have: Unsupported "CustomProvider does not override `{key}`"
//   ("CustomProvider::embed not implemented" for `embed`; `stream` is never bound and always
//   fails with its own Unsupported text);
// - a failed exchange: Provider, carrying the provider id, with "CustomProvider: failed to
//   serialize `{key}` request: …", "… host method `{key}` dispatch failed: …", "… host method
//   `{key}` raised: …" or "… failed to deserialize `{key}` response: …".
// A promise that is collected unsettled, or left pending when its environment closes, ends its
// call as raised with "GenericFailure, the promise was dropped unsettled": the host holds neither
// the promise nor its callbacks, so an abandoned call never pins its object.

#include <memory>
#include <string>

#include "napi/error.hpp"

namespace vornek::llm {
class CustomProviderHost;
}

namespace vornek::node::providers {

//! How a host holds the object whose methods it calls.
enum class HostReceiver : unsigned char {
  //! For an object nothing else keeps alive (`Model.custom` of an object literal).
  Strong,
  //! For the `CustomProvider` instance that owns the host itself: holding it strongly would keep
  //! the instance, its native value and the host alive through one another forever.
  Weak,
};

//! Binds the capability methods of `object` (JavaScript thread): for each method of the binding
//! table found on the object or on its prototypes (all but the last two of its chain, at most
//! 32), the most derived definition, called with `object` as `this`. A property that is not a
//! function is skipped. Fails (GenericFailure) with "CustomProvider: failed to bind `this` for
//! method `{method}`: …" or "CustomProvider: failed to build threadsafe function for `{method}`:
//! …"; what was made so far is released then.
napi::Result<std::shared_ptr<llm::CustomProviderHost>> bind_js_methods(
    std::string provider_id, napi_env env, napi_value object,
    HostReceiver receiver = HostReceiver::Strong);

//! A host with no bound methods: every capability operation fails as not overridden.
std::shared_ptr<llm::CustomProviderHost> unbound_js_host(std::string provider_id);

}  // namespace vornek::node::providers
