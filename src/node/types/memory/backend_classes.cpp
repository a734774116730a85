// The four back-end classes: opaque handles, each owning one shared back-end that `Memory` and
// `RetryMemoryBackend` take further owners of. Only `InMemoryBackend` can be built with `new`;
// the others come from their `create` factories.
#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "memory/backends/in_memory_backend.hpp"
#include "memory/backends/jsonl_backend.hpp"
#include "memory/backends/upstash_backend.hpp"
#include "memory/backends/valkey_backend.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/js_ref.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/memory_error.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

Result<napi_value> in_memory_backend_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsInMemoryBackend, 0>(env, info)));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(
                                env, call->this_value,
                                JsInMemoryBackend{std::make_shared<memory::InMemoryBackend>()}));
  return nullptr;
}

using OpenedJsonlBackend = napi::FactoryProduct<JsJsonlBackend>;

runtime::Awaitable<Result<OpenedJsonlBackend>> jsonl_open_body(std::string path,
                                                               napi::JsRef receiver) {
  auto opened = co_await memory::JsonlBackend::open(std::move(path));
  if (!opened) co_return std::unexpected(errors::memory_error_to_napi(opened.error()));
  co_return OpenedJsonlBackend{JsJsonlBackend{std::move(*opened)}, std::move(receiver), "create"};
}

// JsonlBackend.create(path): loads the file on the runtime; the instance is made on settlement.
Result<napi_value> jsonl_backend_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsJsonlBackend::kJsName));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  return napi::execute_future<OpenedJsonlBackend>(
      env, jsonl_open_body(std::move(*path), std::move(call->kept_this)));
}

// ValkeyBackend.create(url): reads the URL only; the first operation connects.
Result<napi_value> valkey_backend_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsValkeyBackend::kJsName));
  VORNEK_TRY_VALUE(url, napi::from_napi<std::string>(env, call->args[0]));
  auto backend = memory::ValkeyBackend::create(*url);
  if (!backend)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, std::move(backend.error())));
  return napi::factory_instance(*call, JsValkeyBackend{std::move(*backend)}, "create");
}

// UpstashBackend.create(url, token, prefix?): no request is made here. The back-end trims the
// URL's trailing "/" and builds its own HTTP client.
Result<napi_value> upstash_backend_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsUpstashBackend::kJsName));
  VORNEK_TRY_VALUE(url, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(token, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(prefix, napi::from_napi<std::optional<std::string>>(env, call->args[2]));
  auto backend = std::make_shared<memory::UpstashBackend>(
      std::move(*url), std::move(*token),
      prefix->value_or(std::string(memory::UpstashBackend::kDefaultPrefix)));
  return napi::factory_instance(*call, JsUpstashBackend{std::move(backend)}, "create");
}

// Passes when `value` is an instance of the class registered as `js_name` (or of a JavaScript
// subclass of it), asked of the class rather than of the wrapped value. Fails with "Failed to get
// constructor of class `{native_name}`" (InvalidArg) when the class is not registered on this
// thread, "Failed to get constructor reference of class `{native_name}`" or "Failed to get
// external value of class `{native_name}`" (the host's status) when asking fails, and "Value is
// not instanceof class `{native_name}`" (InvalidArg) for any other value. Does not unwrap.
napi::Result<void> check_backend_instance(napi_env env, napi_value value, std::string_view js_name,
                                          std::string_view native_name) {
  auto ctor_ref = napi::get_class_constructor(js_name);
  if (!ctor_ref) {
    return std::unexpected(
        napi::Error(napi::Status::InvalidArg,
                    fmt::format("Failed to get constructor of class `{}`", native_name)));
  }
  napi_value ctor = nullptr;
  napi_status status = napi::sys::napi_get_reference_value(env, *ctor_ref, &ctor);
  if (status != napi_ok || ctor == nullptr) {
    return std::unexpected(napi::napi_failure(
        status, fmt::format("Failed to get constructor reference of class `{}`", native_name)));
  }
  bool is_instance = false;
  status = napi::sys::napi_instanceof(env, value, ctor, &is_instance);
  if (status != napi_ok) {
    return std::unexpected(napi::napi_failure(
        status, fmt::format("Failed to get external value of class `{}`", native_name)));
  }
  if (!is_instance) {
    return std::unexpected(napi::Error(
        napi::Status::InvalidArg, fmt::format("Value is not instanceof class `{}`", native_name)));
  }
  return {};
}

}  // namespace

napi::Result<void> JsUpstashBackend::validate(napi_env env, napi_value value) {
  return check_backend_instance(env, value, kJsName, napi::short_native_name<JsUpstashBackend>());
}

void commit_jsonl_backend_block() {
  napi::class_block<JsJsonlBackend>()
      .static_method("create", napi::js_callback<jsonl_backend_js_create>)
      .commit();
}

void commit_valkey_backend_block() {
  napi::class_block<JsValkeyBackend>()
      .static_method("create", napi::js_callback<valkey_backend_js_create>)
      .commit();
}

void commit_upstash_backend_block() {
  napi::class_block<JsUpstashBackend>()
      .static_method("create", napi::js_callback<upstash_backend_js_create>)
      .commit();
}

void commit_in_memory_backend_block() {
  napi::class_block<JsInMemoryBackend>()
      .constructor(napi::js_callback<in_memory_backend_constructor>)
      .commit();
}

}  // namespace vornek::node::types
