#include "node/music/stable_audio.hpp"

#include <array>
#include <utility>

#include "audio/music/stable_audio_pipeline.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/string_enum.hpp"
#include "node/music/stable_audio_cell.hpp"

namespace vornek::napi {

template <>
struct StringEnum<audio::music::StableAudioVariant> {
  static constexpr std::string_view kName = "JsStableAudioVariant";
  static constexpr std::array<std::pair<std::string_view, audio::music::StableAudioVariant>, 2>
      kVariants{{{"small", audio::music::StableAudioVariant::Small},
                 {"open1_0", audio::music::StableAudioVariant::Open1_0}}};
};

}  // namespace vornek::napi

namespace vornek::node::music {

namespace {

using audio::music::StableAudioConfig;
using audio::music::StableAudioVariant;
using napi::Result;

constexpr std::array<napi::EnumerationEntry, 2> kStableAudioVariantEntries = {{
    {"Small", "small"},
    {"Open10", "open1_0"},
}};

std::string default_stable_audio_repo(StableAudioVariant variant) {
  return variant == StableAudioVariant::Open1_0 ? "stabilityai/stable-audio-open-1.0"
                                                : "stabilityai/stable-audio-open-small";
}

Result<napi_value> js_stable_audio_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(config, read_stable_audio_config(env, call->args[0]));
  JsStableAudioBackend native{
      std::string(kStableAudioModelId),
      MusicBackendSlot::stable_audio(std::move(*config), stable_audio_loader())};
  return napi::checked_factory_instance(*call, std::move(native), "create");
}

}  // namespace

Result<StableAudioConfig> read_stable_audio_config(napi_env env, napi_value options) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, options));
  std::optional<StableAudioVariant> variant;
  std::optional<std::string> hf_repo;
  std::optional<std::string> tokenizer_path;
  std::optional<std::string> local_weights_path;
  if (!*none) {
    napi::FieldReader read(env, options, "JsStableAudioOptions");
    VORNEK_TRY_ASSIGN(variant, read.optional<StableAudioVariant>("variant"));
    VORNEK_TRY_ASSIGN(hf_repo, read.optional<std::string>("hfRepo"));
    VORNEK_TRY_ASSIGN(tokenizer_path, read.optional<std::string>("tokenizerPath"));
    VORNEK_TRY_ASSIGN(local_weights_path, read.optional<std::string>("localWeightsPath"));
  }
  StableAudioConfig config;
  config.variant = variant.value_or(StableAudioVariant::Small);
  config.hf_repo = hf_repo ? std::move(*hf_repo) : default_stable_audio_repo(config.variant);
  config.tokenizer_path = tokenizer_path ? std::move(*tokenizer_path) : "tokenizer.json";
  config.local_weights_path = std::move(local_weights_path);
  config.device = tensor::Device::cpu();
  config.dtype = tensor::TorchDtype::F32;
  return config;
}

void declare_stable_audio_class() {
  napi::declare_class<JsStableAudioBackend>();
}

void register_stable_audio_variant_export() {
  napi::register_module_export(std::nullopt, "JsStableAudioVariant", [](napi_env env) {
    return napi::enumeration_object(env, kStableAudioVariantEntries);
  });
}

void register_stable_audio_members() {
  register_backend_members<JsStableAudioBackend>(napi::js_callback<js_stable_audio_create>);
}

}  // namespace vornek::node::music
