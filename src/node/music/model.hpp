#pragma once
// `MusicModel`: one class over the three music back-ends, chosen by its static factories
// (`musicgen`, `audioGen`, `stableAudio`); every call then goes through the same slot as the
// dedicated classes' calls. Each factory call builds a back-end object or cell of its own.

#include <string>
#include <string_view>

#include "node/music/music_call.hpp"

namespace vornek::node::music {

struct JsMusicModel {
  static constexpr std::string_view kJsName = "MusicModel";
  static constexpr std::string_view kNativePath = "vornek_node::music::model::JsMusicModel";
  std::string model_id;
  MusicBackendSlot slot;  //!< the Stable Audio form (`stableAudio`) or the shared form
};

void declare_music_model_class();
void register_music_model_members();

}  // namespace vornek::node::music
