#pragma once
// Small helpers shared by the test addon's exports.

#include <array>
#include <chrono>
#include <string>

#include "napi/callback.hpp"
#include "napi/values/object.hpp"

namespace vornek::llm {
class LlmError;
}  // namespace vornek::llm

namespace vornek::test {

using napi::Result;

//! Reads up to N arguments of a call.
template <std::size_t N>
Result<napi::CallInfo<N>> args(napi_env env, napi_callback_info info) {
  return napi::read_call_info<N>(env, info);
}

//! A binding error from a plain description {status, reason, className, props, cause}.
Result<napi::Error> error_from_spec(napi_env env, napi_value spec);

//! A model error from a plain description {variant, message, ms, provider, status, endpoint,
//! headers, body, context} (llm_errors.cpp).
Result<llm::LlmError> llm_error_from_spec(napi_env env, napi_value spec);

//! Registers the exports of each part of the test addon.
void register_conversion_exports();
void register_error_exports();
void register_llm_error_exports();
void register_instance_exports();
void register_async_exports();
void register_fd_watch_exports();
void register_bridge_exports();
void register_record_exports();
void register_http_exports();
void register_token_exports();
void register_tokenizer_exports();
void register_tensor_exports();
void register_music_bench_exports();
void register_vc_bench_exports();
void register_train_step_exports();
void register_cloud_provider_exports();
void register_provider_exports();
void register_metrics_exports();
void register_telemetry_exports();
void register_response_exports();
void register_tool_value_exports();
void register_message_exports();
void register_embedding_exports();
void register_tts_exports();
void register_music_exports();
void register_vc_exports();
void register_vendor_url_exports();
void register_model_exports();
void register_lifecycle_model_exports();
void register_capability_config_exports();
void register_custom_provider_exports();
void register_custom_media_exports();
void register_content_exports();
void register_memory_backend_exports();
void register_llamacpp_exports();
void register_mistralrs_exports();
void register_candle_exports();
void register_candle_engine_exports();
void register_llamacpp_bench_exports();
void register_llamacpp_reference_exports();
void register_model_cache_exports();
void register_peer_step_exports();
void register_control_plane_exports();
void register_training_exports();

//! The seconds from `start` to now, for the timing entries of the benchmarks.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vornek::test
