#pragma once
// The configuration of the diffusion transformer, with the presets of the published checkpoints.

namespace vornek::music {

struct DitConfig {
  //! depth 12, width 768, 8 heads of 96, 1032 positions
  static DitConfig small();
  //! depth 24, width 1536, 24 heads of 64, 2048 positions
  static DitConfig open1_0();
};

}  // namespace vornek::music
