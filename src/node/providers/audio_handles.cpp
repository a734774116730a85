/*
 * Defines four JavaScript classes that carry settings and identifiers of audio back-ends.
 * `SparkTtsBackend` reads its optional settings once, at construction, and forms its identifier
 * from them; `intoHandle` copies both into a new `TtsBackendHandle`. The codec and music handles
 * take no settings and start with the fixed identifiers given below. All three handle classes
 * answer `id` through one shared getter template.
 */
#include "node/providers/audio_handles.hpp"

#include <optional>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace audio_handle_members {
namespace {

using audio::tts::SparkTtsConfig;
using napi::Result;
using types::member_callback;

// The neural audio codec's handle, named by its model repository.
struct JsCodecBackendHandle {
  static constexpr std::string_view kJsName = "CodecBackendHandle";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::audio_backends::JsCodecBackendHandle";
  std::string id = "encodec:facebook/encodec_24khz";
};

// The music back-end's handle, named by its model.
struct JsMusicBackendHandle {
  static constexpr std::string_view kJsName = "MusicBackendHandle";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::audio_backends::JsMusicBackendHandle";
  std::string id = "musicgen-small";
};

// A null or undefined argument gives the default configuration. For an object, a missing modelId
// keeps the default model, while modelDir and revision are assigned as read, so a missing one
// leaves its field empty.
Result<SparkTtsConfig> read_spark_config(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  SparkTtsConfig config;
  if (*none) return config;
  napi::FieldReader read(env, value, "JsSparkTtsConfig");
  VORNEK_TRY_VALUE(model_id, read.nullable<std::string>("modelId"));
  VORNEK_TRY_VALUE(model_dir, read.nullable<std::string>("modelDir"));
  VORNEK_TRY_VALUE(revision, read.nullable<std::string>("revision"));
  // The test is for presence, not for content: an empty modelId text still replaces the default.
  if (*model_id) config.model_id = std::move(**model_id);
  config.model_dir = std::move(*model_dir);
  config.revision = std::move(*revision);
  return config;
}

Result<napi_value> spark_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, types::read_constructor_call<JsSparkTtsBackend>(env, info));
  VORNEK_TRY_VALUE(config, read_spark_config(env, call->args[0]));
  // Formed before the configuration is moved into the native value, because it reads model_id. A
  // modelId of "abc" gives "spark-tts:abc"; without one, the default model's name follows the
  // colon.
  std::string id = std::string(SparkTtsConfig::kBackendName) + ":" + config->model_id;
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value,
                                          JsSparkTtsBackend{std::move(*config), std::move(id)}));
  return nullptr;
}

// The handle gets copies of the configuration and identifier, so the backend object stays usable
// and can be turned into a handle again.
Result<napi_value> spark_into_handle(napi_env env, const JsSparkTtsBackend& self) {
  return napi::instance_from_native(env, JsTtsBackendHandle{self.config, self.id});
}

Result<napi_value> spark_model_id(napi_env env, const JsSparkTtsBackend& self) {
  return napi::to_napi(env, self.config.model_id);
}

// Works for each handle type with a text member `id`; the registrations below instantiate it once
// per handle class.
template <class T>
Result<napi_value> handle_id(napi_env env, const T& self) {
  return napi::to_napi(env, self.id);
}

}  // namespace
}  // namespace audio_handle_members

void register_tts_backend_classes() {
  using namespace audio_handle_members;
  napi::declare_class<JsSparkTtsBackend>();
  napi::declare_class<JsTtsBackendHandle>();
  napi::class_block<JsSparkTtsBackend>()
      .constructor(napi::js_callback<spark_constructor>)
      .method("intoHandle", member_callback<JsSparkTtsBackend, spark_into_handle>)
      .getter("modelId", member_callback<JsSparkTtsBackend, spark_model_id>)
      .commit();
  // No constructor is set in this block; in this file, instances come from `intoHandle`.
  napi::class_block<JsTtsBackendHandle>()
      .getter("id", member_callback<JsTtsBackendHandle, handle_id<JsTtsBackendHandle>>)
      .commit();
}

void register_codec_music_handle_classes() {
  using namespace audio_handle_members;
  napi::declare_class<JsCodecBackendHandle>();
  // The constructor takes no settings from JavaScript, so `id` keeps the value of its member
  // initializer.
  napi::class_block<JsCodecBackendHandle>()
      .constructor(napi::js_callback<types::empty_constructor<JsCodecBackendHandle>>)
      .getter("id", member_callback<JsCodecBackendHandle, handle_id<JsCodecBackendHandle>>)
      .commit();
  napi::declare_class<JsMusicBackendHandle>();
  napi::class_block<JsMusicBackendHandle>()
      .constructor(napi::js_callback<types::empty_constructor<JsMusicBackendHandle>>)
      .getter("id", member_callback<JsMusicBackendHandle, handle_id<JsMusicBackendHandle>>)
      .commit();
}

}  // namespace vornek::node::providers
