// RetryMemoryBackend: five static factories that put a retry policy in front of one of the four
// back-end classes. The retrying back-end owns the very back-end the handle holds, so it sees the
// same entries as every `Memory` over that handle.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "memory/backends/in_memory_backend.hpp"
#include "memory/backends/jsonl_backend.hpp"
#include "memory/backends/retrying_backend.hpp"
#include "memory/backends/upstash_backend.hpp"
#include "memory/backends/valkey_backend.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;
using SharedBackend = std::shared_ptr<memory::MemoryBackend>;

// The factory's tail: the policy from the options argument (absent, undefined or null: the
// default policy), then the new instance, whose failures name `factory`.
Result<napi_value> wrap_with_retries(napi::CallInfo<2>& call, SharedBackend inner,
                                     std::string_view factory) {
  VORNEK_TRY_VALUE(config, read_retry_config_or_default(call.env, call.args[1]));
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(call.env, call.this_value,
                                                          JsRetryMemoryBackend::kJsName));
  auto retrying = memory::RetryMemoryBackend::create(std::move(inner), *config);
  return napi::factory_instance(call, JsRetryMemoryBackend{std::move(retrying)}, factory);
}

template <napi::JsClass Handle, const std::string_view& Factory>
Result<napi_value> retry_js_wrap_one(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(handle, napi::unwrap<Handle>(env, call->args[0]));
  return wrap_with_retries(*call, SharedBackend((*handle)->backend), Factory);
}

// The back-end of `value` when it is an instance of Handle's class that was built as one; any
// failure on the way (an exception thrown by a proxy's prototype trap included) is only a no.
template <napi::JsClass Handle>
std::optional<SharedBackend> backend_of_instance(napi_env env, napi_value value) {
  if (!napi::is_instance_of_registered(env, value, Handle::kJsName)) return std::nullopt;
  auto handle = napi::unwrap<Handle>(env, value);
  if (!handle) return std::nullopt;
  return SharedBackend((*handle)->backend);
}

// The back-end of an instance of any of the four classes, tried in this order.
Result<SharedBackend> backend_of_any_instance(napi_env env, napi_value value) {
  for (auto candidate :
       {backend_of_instance<JsInMemoryBackend>, backend_of_instance<JsJsonlBackend>,
        backend_of_instance<JsValkeyBackend>, backend_of_instance<JsUpstashBackend>}) {
    if (auto backend = candidate(env, value)) return std::move(*backend);
  }
  return std::unexpected(napi::Error(
      napi::Status::InvalidArg, "Value is none of these types `JsInMemoryBackend`, `Either`, "));
}

Result<napi_value> retry_js_wrap(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(inner, backend_of_any_instance(env, call->args[0]));
  return wrap_with_retries(*call, std::move(*inner), "wrap");
}

constexpr std::string_view kWrapInMemory = "wrapInMemory";
constexpr std::string_view kWrapJsonl = "wrapJsonl";
constexpr std::string_view kWrapUpstash = "wrapUpstash";
constexpr std::string_view kWrapValkey = "wrapValkey";

}  // namespace

void commit_retry_wrap_in_memory_block() {
  napi::class_block<JsRetryMemoryBackend>()
      .static_method(kWrapInMemory,
                     napi::js_callback<retry_js_wrap_one<JsInMemoryBackend, kWrapInMemory>>)
      .commit();
}

void commit_retry_wrap_block() {
  napi::class_block<JsRetryMemoryBackend>()
      .static_method("wrap", napi::js_callback<retry_js_wrap>)
      .static_method(kWrapJsonl, napi::js_callback<retry_js_wrap_one<JsJsonlBackend, kWrapJsonl>>)
      .static_method(kWrapUpstash,
                     napi::js_callback<retry_js_wrap_one<JsUpstashBackend, kWrapUpstash>>)
      .static_method(kWrapValkey,
                     napi::js_callback<retry_js_wrap_one<JsValkeyBackend, kWrapValkey>>)
      .commit();
}

}  // namespace vornek::node::types
