// Reads what a `RetryMemoryBackend` object holds, which JavaScript itself cannot see: its retry
// policy, and which back-end it repeats; and runs the class check that `wrap` makes of an
// `UpstashBackend`.
#include <memory>

#include "memory/backends/in_memory_backend.hpp"
#include "memory/backends/jsonl_backend.hpp"
#include "memory/backends/retrying_backend.hpp"
#include "memory/backends/upstash_backend.hpp"
#include "memory/backends/valkey_backend.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "node/types/memory/memory_values.hpp"
#include "node/types/retry_config.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using namespace node::types;

// The back-end a handle of any of the four classes holds; null for anything else.
const memory::MemoryBackend* backend_of_handle(napi_env env, napi_value value) {
  if (auto h = napi::unwrap<JsInMemoryBackend>(env, value)) return (*h)->backend.get();
  if (auto h = napi::unwrap<JsJsonlBackend>(env, value)) return (*h)->backend.get();
  if (auto h = napi::unwrap<JsValkeyBackend>(env, value)) return (*h)->backend.get();
  if (auto h = napi::unwrap<JsUpstashBackend>(env, value)) return (*h)->backend.get();
  return nullptr;
}

// retryMemoryBackendInfo(retry, handle): the policy as a JsRetryConfig object, with
// `wrapsHandle` telling whether the retrying back-end repeats the very back-end of `handle`.
Result<napi_value> js_retry_memory_backend_info(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap<JsRetryMemoryBackend>(env, call->args[0]);
  if (!self) return std::unexpected(std::move(self.error()));
  auto retrying = std::dynamic_pointer_cast<memory::RetryMemoryBackend>((*self)->backend);
  if (!retrying) return std::unexpected(napi::Error(napi::Status::GenericFailure, "not retrying"));
  auto out = retry_config_to_js(env, retrying->config());
  if (!out) return out;
  napi_value wraps = nullptr;
  napi::sys::napi_get_boolean(env, retrying->inner().get() == backend_of_handle(env, call->args[1]),
                              &wraps);
  napi::sys::napi_set_named_property(env, *out, "wrapsHandle", wraps);
  return out;
}

// validateUpstashBackend(value): undefined when `value` passes the check, else its error thrown.
Result<napi_value> js_validate_upstash_backend(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto valid = JsUpstashBackend::validate(env, call->args[0]);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return nullptr;
}

}  // namespace

void register_memory_backend_exports() {
  napi::register_function_export("retryMemoryBackendInfo",
                                 napi::js_callback<js_retry_memory_backend_info>);
  napi::register_function_export("validateUpstashBackend",
                                 napi::js_callback<js_validate_upstash_backend>);
}

}  // namespace vornek::test
