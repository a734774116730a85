#include "audio/music/t5_config.hpp"

// Placeholder until the model is written.

namespace vornek::music {

T5Config T5Config::t5_base() {
  return {};
}

}  // namespace vornek::music
