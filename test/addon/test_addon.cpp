// The test addon: the production surface, then the test-only exports.
#include "napi/module_entry.hpp"
#include "node/registration.hpp"
#include "test_support.hpp"

namespace {

// Fills one native module with two sets of exports, so that a test can load a single addon and use
// the public functions beside helpers that reach inside the engine. Each call adds the names of
// its own area and hands nothing back, so this function checks no result. A new area needs its
// declaration in test_support.hpp and a call here; without the call its code still builds, but
// JavaScript doesn't find its names.
void register_test_addon() {
  vornek::node::register_all();
  vornek::test::register_conversion_exports();
  vornek::test::register_error_exports();
  vornek::test::register_llm_error_exports();
  vornek::test::register_instance_exports();
  vornek::test::register_async_exports();
  vornek::test::register_fd_watch_exports();
  vornek::test::register_bridge_exports();
  vornek::test::register_record_exports();
  vornek::test::register_http_exports();
  vornek::test::register_token_exports();
  vornek::test::register_tokenizer_exports();
  // This only binds names to callbacks; the libtorch library is opened inside the torch callbacks,
  // so loading the addon doesn't open it here.
  vornek::test::register_tensor_exports();
  vornek::test::register_music_bench_exports();
  vornek::test::register_vc_bench_exports();
  vornek::test::register_train_step_exports();
  vornek::test::register_cloud_provider_exports();
  vornek::test::register_provider_exports();
  vornek::test::register_metrics_exports();
  vornek::test::register_telemetry_exports();
  vornek::test::register_response_exports();
  vornek::test::register_tool_value_exports();
  vornek::test::register_message_exports();
  vornek::test::register_embedding_exports();
  vornek::test::register_model_exports();
  vornek::test::register_lifecycle_model_exports();
  vornek::test::register_capability_config_exports();
  vornek::test::register_vendor_url_exports();
  vornek::test::register_custom_provider_exports();
  vornek::test::register_custom_media_exports();
  vornek::test::register_content_exports();
  vornek::test::register_memory_backend_exports();
  vornek::test::register_llamacpp_exports();
  vornek::test::register_mistralrs_exports();
  vornek::test::register_candle_exports();
  vornek::test::register_candle_engine_exports();
  vornek::test::register_llamacpp_bench_exports();
  vornek::test::register_llamacpp_reference_exports();
  vornek::test::register_model_cache_exports();
  vornek::test::register_peer_step_exports();
  vornek::test::register_control_plane_exports();
  vornek::test::register_tts_exports();
  vornek::test::register_music_exports();
  vornek::test::register_vc_exports();
  vornek::test::register_training_exports();
}

}  // namespace

// The function has internal linkage, so this line has to stay in the same source file.
VORNEK_NAPI_MODULE(register_test_addon)
