// The music area's load-time registration: each class is declared just before its member block,
// and each enumeration is exported between its class's declaration and its block.

#include "node/areas.hpp"
#include "node/music/audiogen.hpp"
#include "node/music/model.hpp"
#include "node/music/musicgen.hpp"
#include "node/music/stable_audio.hpp"

namespace vornek::node::music {

void register_music_area() {
  declare_stable_audio_class();
  register_stable_audio_variant_export();
  register_stable_audio_members();
  declare_music_model_class();
  register_music_model_members();
  declare_audiogen_class();
  register_audiogen_members();
  declare_musicgen_class();
  register_musicgen_variant_export();
  register_musicgen_members();
}

}  // namespace vornek::node::music
