/*
 * Runs the registry's work as coroutines on the task runtime and gives JavaScript a promise for
 * each. A member callback starts on the JavaScript thread, where `begin_registry_call` pins the
 * objects in use and takes a share of the registry. It then hands a body to `execute_future`,
 * together with the hook that keeps the pins until the promise settles. The body awaits the native
 * registry and returns a `napi::Result`, whose error side rejects the promise. Errors found before
 * `execute_future` is reached leave the callback without a promise. `register_registry_classes`
 * ties callbacks to their JavaScript names.
 */
#include "node/core/session_ref_registry.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/core/area_parts.hpp"
#include "node/core/registry_key.hpp"

namespace vornek::node::workflow_state {

// All registry failures get the same status, so JavaScript can tell them apart by message text
// alone.
napi::Error session_ref_error_to_napi(const core::SessionRefError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

namespace {

using Registry = std::shared_ptr<core::SessionRefRegistry>;
using runtime::Awaitable;

// Counts cross as unsigned 32-bit numbers, the largest standing for anything beyond.
std::uint32_t saturated(std::size_t count) {
  // The minimum is taken in `size_t`, before the cast. Casting first would wrap: 4294967296 would
  // become 0, where this gives 4294967295.
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// ---- Bodies (task runtime). Parameters by value: they run after the call has returned. ----

// A live object first; failing that, a remote descriptor (a second look).
Awaitable<napi::Result<bool>> has_body(Registry registry, core::RegistryKey key) {
  {
    // The braces end the life of `object` before the remote lookup starts. A hit returns from
    // inside them, so `is_remote` is asked only about keys without a live object.
    auto getting = registry->get(key);
    core::LiveObject object = co_await std::move(getting);
    if (object) co_return true;
  }
  // The two looks are separate calls and nothing here holds the registry still between them, so
  // the answer is not one snapshot of it.
  auto looking = registry->is_remote(key);
  bool remote = co_await std::move(looking);
  co_return remote;
}

Awaitable<napi::Result<bool>> has_uuid_body(Registry registry, std::string text) {
  auto key = parse_registry_key(text);
  // The error leaves through the body's result, so malformed text rejects the promise and the
  // registry is not asked at all.
  if (!key) co_return std::unexpected(std::move(key.error()));
  // From here the answer is that of `has_body`, so a key given as text finds live and remote
  // entries just as a `RegistryKey` object does.
  auto looking = has_body(std::move(registry), *key);
  auto found = co_await std::move(looking);
  co_return found;
}

Awaitable<napi::Result<std::uint32_t>> len_body(Registry registry) {
  auto counting = registry->len();
  std::size_t count = co_await std::move(counting);
  co_return saturated(count);
}

Awaitable<napi::Result<bool>> is_empty_body(Registry registry) {
  auto looking = registry->is_empty();
  bool empty = co_await std::move(looking);
  co_return empty;
}

// The promise resolves with a list taken at one moment. Entries added or removed afterwards do not
// show in it, and the order is the one the registry gave.
Awaitable<napi::Result<std::vector<JsRegistryKey>>> keys_body(Registry registry) {
  auto listing = registry->keys();
  std::vector<core::RegistryKey> keys = co_await std::move(listing);
  std::vector<JsRegistryKey> out;
  out.reserve(keys.size());
  for (const core::RegistryKey& key : keys) out.push_back(JsRegistryKey{key});
  co_return out;
}

// True only when the removed entry held a live object; the object goes after the registry's
// lock, with this frame.
Awaitable<napi::Result<bool>> remove_body(Registry registry, core::RegistryKey key) {
  auto removing = registry->remove(key);
  core::LiveObject removed = co_await std::move(removing);
  // An empty `removed` gives false, so false alone does not tell the caller whether an entry was
  // taken out.
  co_return static_cast<bool>(removed);
}

Awaitable<napi::Result<std::uint32_t>> drain_body(Registry registry) {
  auto draining = registry->drain();
  std::size_t count = co_await std::move(draining);
  // The registry has already been drained when the count is clamped, so a clamped number does not
  // mean that entries were left behind.
  co_return saturated(count);
}

Awaitable<napi::Result<std::optional<std::string>>> lifetime_of_body(Registry registry,
                                                                     core::RegistryKey key) {
  auto looking = registry->lifetime_of(key);
  std::optional<core::RefLifetime> lifetime = co_await std::move(looking);
  // This is a success that holds an empty optional, not an error: a key without a lifetime
  // resolves the promise instead of rejecting it.
  if (!lifetime) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(core::ref_lifetime_name(*lifetime)));
}

// The one body whose registry call can itself report a failure, hence the conversion through
// `session_ref_error_to_napi`. On success the new object wraps the key that `clone_ref` returned,
// not the argument.
Awaitable<napi::Result<JsRegistryKey>> clone_ref_body(Registry registry, core::RegistryKey key) {
  auto cloning = registry->clone_ref(key);
  auto cloned = co_await std::move(cloning);
  if (!cloned) co_return std::unexpected(session_ref_error_to_napi(cloned.error()));
  co_return JsRegistryKey{*cloned};
}

// ---- Members (JavaScript thread) ----

napi::Result<napi_value> registry_constructor(napi_env env, napi_callback_info info) {
  // A construction begun by native code leaves before the call is read, so no empty registry is
  // created and wrapped for it here.
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<JsSessionRefRegistry, 0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // A new registry is made for each `new`, so keys inserted through one object are unknown to
  // another.
  auto wrapped = napi::wrap_constructed(
      env, call->this_value, JsSessionRefRegistry{std::make_shared<core::SessionRefRegistry>()});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// A member without arguments: pins `this` only.
template <class T, auto Body>
napi::Result<napi_value> plain_member(napi_env env, napi_callback_info info) {
  auto m = begin_registry_call<0, 0>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  // The body's frame receives the registry share by move and needs nothing more from `m`. The two
  // moves take different members of `m`, so the order in which the arguments are evaluated does
  // not matter. `T` has to be the value type inside the result of `Body`.
  return napi::execute_future<T>(env, Body(std::move(m->registry)), std::move(m->keep));
}

// A member of one `RegistryKey` argument: pins `this` and the key.
template <class T, auto Body>
napi::Result<napi_value> key_member(napi_env env, napi_callback_info info) {
  // The second 1 pins the key object along with `this`, as the key is a class instance that gets
  // unwrapped below.
  auto m = begin_registry_call<1, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = registry_key_argument(env, m->call.args[0]);
  // A wrong argument ends the call here, before a body exists, so no promise is made for it.
  if (!key) return std::unexpected(std::move(key.error()));
  return napi::execute_future<T>(env, Body(std::move(m->registry), *key), std::move(m->keep));
}

// The text is parsed in the body: an unparsable one rejects.
napi::Result<napi_value> has_uuid(napi_env env, napi_callback_info info) {
  // Nothing is borrowed besides `this`: the text is copied into a `std::string`, so the argument
  // needs no pin. A non-string fails the call itself, while a string that is no key gets as far as
  // the body.
  auto m = begin_registry_call<1, 0>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto text = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  return napi::execute_future<bool>(env, has_uuid_body(std::move(m->registry), std::move(*text)),
                                    std::move(m->keep));
}

// The four lifetimes by name, each holding its own name; read-only, not enumerable, not
// configurable.
napi::Result<napi_value> ref_lifetime_object(napi_env env) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(core::kRefLifetimeNames.size());
  for (const auto& [lifetime, name] : core::kRefLifetimeNames) {
    auto value = napi::to_napi(env, name);
    if (!value) return std::unexpected(std::move(value.error()));
    // N-API reads this name up to its terminating NUL and is given no length, so the entries of
    // `kRefLifetimeNames` have to be NUL-terminated, as string literals are. `napi_default` sets
    // none of the writable, enumerable and configurable flags.
    properties.push_back(napi_property_descriptor{name.data(), nullptr, nullptr, nullptr, nullptr,
                                                  *value, napi_default, nullptr});
  }
  napi_value object = nullptr;
  napi_status status = napi::sys::napi_create_object(env, &object);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create object"));
  // All properties are defined in one call, so `properties` must be complete by now and stay alive
  // until it returns.
  status = napi::sys::napi_define_properties(env, object, properties.size(), properties.data());
  if (status != napi_ok) {
    return std::unexpected(napi::napi_failure(status, "Failed to define properties"));
  }
  return object;
}

}  // namespace

// Declares both classes before it commits their member blocks. In a block, the type given to
// `key_member` or `plain_member` must match the result of the body beside it; a new member needs
// both.
void register_registry_classes() {
  using napi::js_callback;
  constexpr auto key_id = napi::class_id_of<JsRegistryKey>();
  constexpr auto registry_id = napi::class_id_of<JsSessionRefRegistry>();

  napi::declare_class(key_id, JsRegistryKey::kJsName);
  napi::register_module_export(std::nullopt, "RefLifetime", ref_lifetime_object);
  napi::declare_class(registry_id, JsSessionRefRegistry::kJsName);
  // `toString` and `uuid` share one callback, so the method and the getter give the same text.
  napi::ClassBlock(key_id, JsRegistryKey::kJsName)
      .constructor(js_registry_key_constructor)
      .static_method("parse", js_registry_key_parse)
      .method("toString", js_registry_key_text)
      .getter("uuid", js_registry_key_text)
      .commit();
  // The remote members are complete N-API callbacks already and go in as they are; those of this
  // file return a `Result` and need `js_callback` around them.
  napi::ClassBlock(registry_id, JsSessionRefRegistry::kJsName)
      .method("cloneRef", js_callback<key_member<JsRegistryKey, clone_ref_body>>)
      .constructor(js_callback<registry_constructor>)
      .method("drain", js_callback<plain_member<std::uint32_t, drain_body>>)
      .method("getRemote", js_registry_get_remote)
      .method("has", js_callback<key_member<bool, has_body>>)
      .method("hasUuid", js_callback<has_uuid>)
      .method("insertRemote", js_registry_insert_remote)
      .method("isEmpty", js_callback<plain_member<bool, is_empty_body>>)
      .method("isRemote", js_registry_is_remote)
      .method("keys", js_callback<plain_member<std::vector<JsRegistryKey>, keys_body>>)
      .method("len", js_callback<plain_member<std::uint32_t, len_body>>)
      .method("lifetimeOf", js_callback<key_member<std::optional<std::string>, lifetime_of_body>>)
      .method("remoteEntries", js_registry_remote_entries)
      .method("remove", js_callback<key_member<bool, remove_body>>)
      .method("transferRef", js_registry_transfer_ref)
      .commit();
}

}  // namespace vornek::node::workflow_state
