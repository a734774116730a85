#include "audio/music/dit_config.hpp"

// Placeholder until the model is written.

namespace vornek::music {

DitConfig DitConfig::small() {
  return {};
}

DitConfig DitConfig::open1_0() {
  return {};
}

}  // namespace vornek::music
