#pragma once
// `StableAudioBackend`: the Stable Audio pipeline in JavaScript. `create` only stores the
// configuration; the first call loads the pipeline into the object's cell, and the back-end
// checks each request only after that (so a refused request on a fresh object still loads).
// Also the `JsStableAudioVariant` export and the options' reading, which `MusicModel.stableAudio`
// shares.

#include <string>
#include <string_view>

#include "napi/error.hpp"
#include "node/music/music_call.hpp"

namespace vornek::node::music {

struct JsStableAudioBackend {
  static constexpr std::string_view kJsName = "StableAudioBackend";
  static constexpr std::string_view kNativePath =
      "vornek_node::music::stable_audio::JsStableAudioBackend";
  std::string model_id;   //!< "stable-audio", whatever the variant or repository
  MusicBackendSlot slot;  //!< the Stable Audio form
};

//! "stable-audio".
inline constexpr std::string_view kStableAudioModelId = "stable-audio";

//! The loading configuration from `JsStableAudioOptions` (undefined or null: every default):
//! variant small, the variant's repository, "tokenizer.json", no local weights, the processor,
//! 32-bit floats. Nothing is validated. A key that is undefined takes its default; null fails,
//! naming the key.
napi::Result<audio::music::StableAudioConfig> read_stable_audio_config(napi_env env,
                                                                       napi_value options);

void declare_stable_audio_class();
void register_stable_audio_variant_export();
void register_stable_audio_members();

}  // namespace vornek::node::music
