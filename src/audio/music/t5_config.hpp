#pragma once
// The configuration of the T5 text encoder.

namespace vornek::music {

struct T5Config {};

}  // namespace vornek::music
