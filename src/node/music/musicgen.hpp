#pragma once
// `MusicgenBackend`: the MusicGen music model in three sizes in JavaScript, chosen by
// `JsMusicgenVariant`. As `AudioGenBackend`: `create` stores the back-end object, each call goes
// straight to it. The options' reading and the construction are shared with `MusicModel.musicgen`.

#include <string>
#include <string_view>

#include "napi/error.hpp"
#include "node/music/music_call.hpp"

namespace vornek::audio::music {
struct MusicGenOptions;
}

namespace vornek::node::music {

struct JsMusicgenBackend {
  static constexpr std::string_view kJsName = "MusicgenBackend";
  static constexpr std::string_view kNativePath = "vornek_node::music::musicgen::JsMusicgenBackend";
  std::string model_id;   //!< "musicgen-small", "musicgen-medium" or "musicgen-large"
  MusicBackendSlot slot;  //!< the shared form
};

//! `JsMusicgenOptions` (undefined or null: every default), keys read in the order variant,
//! cacheDir, maxDurationSeconds: small, no cache directory, a cap of 30 s. Nothing is validated.
//! A key that is undefined takes its default; null fails, naming the key.
napi::Result<audio::music::MusicGenOptions> read_musicgen_options(napi_env env, napi_value options);

//! "musicgen-small", "musicgen-medium" or "musicgen-large", by the options' variant.
std::string musicgen_model_id(const audio::music::MusicGenOptions& options);

//! The MusicGen construction: a new back-end object over `options` with an empty engine cell.
MusicBackendSlot musicgen_slot(audio::music::MusicGenOptions options);

void declare_musicgen_class();
void register_musicgen_variant_export();
void register_musicgen_members();

}  // namespace vornek::node::music
