#pragma once
// The two pitch conversions of the conversion pipeline: the pitch model's 360 bins (20 cents
// apart) to Hz, and Hz to the generator's 255 coarse bins on the mel scale between 50 and
// 1100 Hz. Both work in single precision, as the models were trained.

#include <cstdint>

namespace vornek::audio::vc {

//! The frequency of pitch-model bin `bin`: 10.68 Hz for bin 0, 675.47 Hz for bin 359.
float pitch_bin_to_hz(std::uint32_t bin);

//! The coarse bin of `hz`: 0 for an unvoiced frame (0 Hz or less), 1 up to 50 Hz, 255 from
//! 1100 Hz on, mel-spaced between.
std::uint32_t coarse_pitch(float hz);

}  // namespace vornek::audio::vc
