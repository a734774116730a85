#pragma once
// `AudioGenBackend`: the AudioGen sound generator in JavaScript. `create` builds the back-end
// object from `JsAudioGenOptions` and loads nothing; each call goes straight to the back-end,
// which checks the request, loads the engine on first use and generates under its own lock.
// The options' reading and the construction are shared with `MusicModel.audioGen`.

#include <string>
#include <string_view>

#include "napi/error.hpp"
#include "node/music/music_call.hpp"

namespace vornek::audio::music {
struct AudioGenOptions;
}

namespace vornek::node::music {

struct JsAudioGenBackend {
  static constexpr std::string_view kJsName = "AudioGenBackend";
  static constexpr std::string_view kNativePath = "vornek_node::music::audiogen::JsAudioGenBackend";
  std::string model_id;   //!< "audiogen-medium", whatever the repository
  MusicBackendSlot slot;  //!< the shared form
};

//! "audiogen-medium".
inline constexpr std::string_view kAudioGenModelId = "audiogen-medium";

//! `JsAudioGenOptions` (undefined or null: every default): repository
//! "facebook/audiogen-medium", no revision, no cache directory, a cap of 30 s. Nothing is
//! validated; the maximum is narrowed to a 32-bit float. A key that is undefined takes its
//! default; one that holds null fails as a value of another type does, naming the key.
napi::Result<audio::music::AudioGenOptions> read_audiogen_options(napi_env env, napi_value options);

//! The AudioGen construction: a new back-end object over `options` with an empty engine cell.
MusicBackendSlot audiogen_slot(audio::music::AudioGenOptions options);

void declare_audiogen_class();
void register_audiogen_members();

}  // namespace vornek::node::music
