#pragma once
// The configuration of the Oobleck autoencoder.

namespace vornek::music {

struct OobleckConfig {};

}  // namespace vornek::music
