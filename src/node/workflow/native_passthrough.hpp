#pragma once
// Native pass-through: a JavaScript object that a step returns reaches the next JavaScript step
// that receives its event as the very same object. The object is held by a persistent reference
// in the run's session-reference registry (as an entry and in its native_sync map, under one
// key), and the event carries that key under kNativeRefMember.
//
// The reference is released exactly once, on the JavaScript thread of the environment that made
// it: when a step call takes the object, when the registry lets go of the holder (the run's
// registry is released, or release_native_refs cleans up after the run), or, for a reply that
// arrives after its step gave up waiting, when the converted outcome is dropped on that thread.

#include <memory>
#include <mutex>
#include <optional>

#include "core/session_ref.hpp"
#include "events/fwd.hpp"
#include "napi/error.hpp"
#include "napi/js_ref.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::node::workflow {

//! A persistent reference to one object a step returned. Shared by the registry entry and the
//! native_sync map; the last holder releases what is still held.
class NativeEventRef {
 public:
  explicit NativeEventRef(napi::JsRef ref);
  ~NativeEventRef();
  NativeEventRef(const NativeEventRef&) = delete;
  NativeEventRef& operator=(const NativeEventRef&) = delete;

  //! The reference, taken out for use on the JavaScript thread of `env`. Empty when it was taken
  //! already, or when it belongs to another environment (which must never read it).
  napi::JsRef take_on(napi_env env);

 private:
  std::mutex lock_;
  napi::JsRef ref_;
};

//! A holder of a reference to `value` (JavaScript thread); "Failed to create napi reference for
//! native event passthrough" when Node-API refuses it.
napi::Result<std::shared_ptr<NativeEventRef>> native_passthrough_ref(napi_env env,
                                                                     napi_value value);

//! Registers `ref` in `registry` and answers `value` marked with its key: an object gets the
//! member, anything else becomes {"data": value, marker}. A full registry keeps the object
//! from passing through: `value` comes back unchanged and the reference is released.
runtime::Awaitable<events::JsonValue> register_native_ref(
    events::JsonValue value, std::shared_ptr<NativeEventRef> ref,
    std::shared_ptr<core::SessionRefRegistry> registry);

//! The key a JSON form carries under the marker member, if it is an object with a string there
//! that reads as a registry key.
std::optional<core::RegistryKey> native_ref_key(const events::JsonValue& json);

//! The object a marked event stands for, taken out of `registry` (JavaScript thread of `env`):
//! the value of its reference, which is then released and leaves native_sync. Nothing when the
//! key names no pass-through of this environment, or the value cannot be read.
std::optional<napi_value> take_native_ref(napi_env env, const core::SessionRefRegistry& registry,
                                          const core::RegistryKey& key);

//! After a step call: removes the registry entry of a pass-through that was taken (its
//! native_sync entry is gone), so taken objects neither count against the registry's capacity
//! nor stand in a snapshot's way. Entries of other kinds under `key` are left alone.
runtime::Awaitable<void> forget_taken_native_ref(std::shared_ptr<core::SessionRefRegistry> registry,
                                                 core::RegistryKey key);

}  // namespace vornek::node::workflow
