#pragma once
// The configuration of the T5 text encoder.

namespace vornek::music {

struct T5Config {
  //! The published T5-base encoder.
  static T5Config t5_base();
};

}  // namespace vornek::music
