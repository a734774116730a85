#pragma once
// The configuration of the Oobleck autoencoder.

namespace vornek::music {

struct OobleckConfig {
  //! The published checkpoints' autoencoder.
  static OobleckConfig default_config();
};

}  // namespace vornek::music
