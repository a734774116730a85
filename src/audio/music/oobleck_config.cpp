#include "audio/music/oobleck_config.hpp"

// Placeholder until the model is written.

namespace vornek::music {

OobleckConfig OobleckConfig::default_config() {
  return {};
}

}  // namespace vornek::music
