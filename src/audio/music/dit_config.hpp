#pragma once
// The configuration of the diffusion transformer.

namespace vornek::music {

struct DitConfig {};

}  // namespace vornek::music
