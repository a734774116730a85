// Exports for the telemetry tests:
//
//   initLangfuseWithTimeout(config, timeoutMs) -> undefined: initLangfuse with the ingestion
//       request time-out shortened from 30 s, so that a stalled service can be tested quickly
//   emitModelSpans(count) -> undefined: opens and closes `count` "llm.complete" spans (INFO,
//       target "vornek_telemetry::spans") with provider "test", model "m" and token counts 1, 2, 3
#include <chrono>

#include "napi/module_register.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/values/primitives.hpp"
#include "node/telemetry/langfuse.hpp"
#include "telemetry/langfuse.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

Result<napi_value> js_init_langfuse_with_timeout(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto config = node::telemetry_area::langfuse_config_argument(env, call->args[0]);
  if (!config) return std::unexpected(std::move(config.error()));
  auto timeout_ms = napi::from_napi<std::uint32_t>(env, call->args[1]);
  if (!timeout_ms) return std::unexpected(std::move(timeout_ms.error()));
  telemetry::LangfuseLimits limits;
  limits.request_timeout = std::chrono::milliseconds(*timeout_ms);
  auto started = telemetry::init_langfuse(std::move(*config), napi::current_runtime(), limits);
  if (!started)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, started.error().message()));
  return napi::get_undefined(env);
}

Result<napi_value> js_emit_model_spans(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto count = napi::from_napi<std::uint32_t>(env, call->args[0]);
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto span = VORNEK_SPAN(telemetry::Level::Info, "vornek_telemetry::spans", "llm.complete",
                            field("provider", "test"), field("model", "m"));
    span.record({telemetry::field("prompt_tokens", 1u), telemetry::field("completion_tokens", 2u),
                 telemetry::field("total_tokens", 3u)});
  }
  return napi::get_undefined(env);
}

}  // namespace

void register_telemetry_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("initLangfuseWithTimeout", js_callback<js_init_langfuse_with_timeout>);
  register_function_export("emitModelSpans", js_callback<js_emit_model_spans>);
}

}  // namespace vornek::test
