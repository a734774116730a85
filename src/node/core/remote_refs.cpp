#include "node/core/remote_refs.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/async_runtime.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/core/registry_key.hpp"
#include "node/core/session_ref_registry.hpp"
#include "node/types/remote_ref_descriptor.hpp"

namespace vornek::node::workflow_state {

namespace {

constexpr std::string_view kDescriptorType = "JsRemoteRefDescriptor";

// A descriptor field that must be present: undefined and null are both missing.
template <class T>
napi::Result<T> descriptor_field(const napi::FieldReader& read, napi_env env,
                                 std::string_view key) {
  auto raw = read.field(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (*raw) {
    auto nullish = napi::is_nullish(env, **raw);
    if (!nullish) {
      return std::unexpected(
          napi::object_field_error(std::move(nullish.error()), kDescriptorType, key));
    }
    if (*nullish) raw->reset();
  }
  if (!*raw) return std::unexpected(napi::missing_field_error(key));
  auto value = napi::from_napi<T>(env, **raw);
  if (!value)
    return std::unexpected(
        napi::object_field_error(std::move(value.error()), kDescriptorType, key));
  return value;
}

}  // namespace

napi::Result<core::RemoteRefDescriptor> read_remote_ref_descriptor(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, kDescriptorType);
  auto origin = descriptor_field<std::string>(read, env, "originNodeId");
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto tag = descriptor_field<std::string>(read, env, "typeTag");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto created = descriptor_field<std::int64_t>(read, env, "createdAtEpochMs");
  if (!created) return std::unexpected(std::move(created.error()));
  return core::RemoteRefDescriptor{std::move(*origin), std::move(*tag),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(*created, 0))};
}

namespace {

// A descriptor on its way to JavaScript.
struct DescriptorOut {
  core::RemoteRefDescriptor descriptor;
};

// One element of `remoteEntries`: the key's text and its descriptor.
struct RemoteEntryOut {
  std::string uuid;
  core::RemoteRefDescriptor descriptor;
};

}  // namespace
}  // namespace vornek::node::workflow_state

namespace vornek::napi {

template <>
struct ToNapiValue<node::workflow_state::DescriptorOut> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow_state::DescriptorOut out) {
    return node::types::remote_ref_descriptor_to_js(env, out.descriptor);
  }
};

template <>
struct ToNapiValue<node::workflow_state::RemoteEntryOut> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow_state::RemoteEntryOut out) {
    auto descriptor = node::types::remote_ref_descriptor_to_js(env, out.descriptor);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    ResultObject entry(env);
    entry.required("uuid", std::move(out.uuid)).required("descriptor", RawValue{*descriptor});
    return entry.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::workflow_state {

namespace {

using Registry = std::shared_ptr<core::SessionRefRegistry>;
using runtime::Awaitable;

// ---- Bodies (task runtime). Parameters by value: they run after the call has returned. ----

Awaitable<napi::Result<bool>> is_remote_body(Registry registry, core::RegistryKey key) {
  auto looking = registry->is_remote(key);
  bool remote = co_await std::move(looking);
  co_return remote;
}

Awaitable<napi::Result<std::optional<DescriptorOut>>> get_remote_body(Registry registry,
                                                                      core::RegistryKey key) {
  auto looking = registry->get_remote(key);
  std::optional<core::RemoteRefDescriptor> found = co_await std::move(looking);
  if (!found) co_return std::optional<DescriptorOut>();
  co_return std::optional<DescriptorOut>(DescriptorOut{std::move(*found)});
}

Awaitable<napi::Result<napi::Undefined>> insert_remote_body(Registry registry,
                                                            core::RegistryKey key,
                                                            core::RemoteRefDescriptor descriptor) {
  auto inserting = registry->insert_remote(key, std::move(descriptor));
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected(session_ref_error_to_napi(inserted.error()));
  co_return napi::Undefined{};
}

Awaitable<napi::Result<std::vector<RemoteEntryOut>>> remote_entries_body(Registry registry) {
  auto listing = registry->remote_entries();
  auto entries = co_await std::move(listing);
  std::vector<RemoteEntryOut> out;
  out.reserve(entries.size());
  for (auto& [key, descriptor] : entries) out.push_back({key.to_string(), std::move(descriptor)});
  co_return out;
}

Awaitable<napi::Result<JsRegistryKey>> transfer_ref_body(Registry source, Registry target,
                                                         core::RegistryKey key) {
  auto moving = target->transfer_ref(*source, key);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(session_ref_error_to_napi(moved.error()));
  co_return JsRegistryKey{*moved};
}

// ---- Members (JavaScript thread) ----

template <class T, class Body>
napi::Result<napi_value> remote_key_member(napi_env env, napi_callback_info info, Body body) {
  auto m = begin_registry_call<1, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = registry_key_argument(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  return napi::execute_future<T>(env, body(std::move(m->registry), *key), std::move(m->keep));
}

napi::Result<napi_value> is_remote(napi_env env, napi_callback_info info) {
  return remote_key_member<bool>(env, info, is_remote_body);
}

napi::Result<napi_value> get_remote(napi_env env, napi_callback_info info) {
  return remote_key_member<std::optional<DescriptorOut>>(env, info, get_remote_body);
}

napi::Result<napi_value> insert_remote(napi_env env, napi_callback_info info) {
  auto m = begin_registry_call<2, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = registry_key_argument(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto descriptor = read_remote_ref_descriptor(env, m->call.args[1]);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  return napi::execute_future<napi::Undefined>(
      env, insert_remote_body(std::move(m->registry), *key, std::move(*descriptor)),
      std::move(m->keep));
}

napi::Result<napi_value> remote_entries(napi_env env, napi_callback_info info) {
  auto m = begin_registry_call<0, 0>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  return napi::execute_future<std::vector<RemoteEntryOut>>(
      env, remote_entries_body(std::move(m->registry)), std::move(m->keep));
}

napi::Result<napi_value> transfer_ref(napi_env env, napi_callback_info info) {
  auto m = begin_registry_call<2, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = registry_key_argument(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto target = napi::unwrap<JsSessionRefRegistry>(env, m->call.args[1]);
  if (!target) return std::unexpected(std::move(target.error()));
  return napi::execute_future<JsRegistryKey>(
      env, transfer_ref_body(std::move(m->registry), (*target)->registry, *key),
      std::move(m->keep));
}

}  // namespace

napi_value js_registry_get_remote(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<get_remote>(env, info);
}
napi_value js_registry_insert_remote(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<insert_remote>(env, info);
}
napi_value js_registry_is_remote(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<is_remote>(env, info);
}
napi_value js_registry_remote_entries(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<remote_entries>(env, info);
}
napi_value js_registry_transfer_ref(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<transfer_ref>(env, info);
}

}  // namespace vornek::node::workflow_state
