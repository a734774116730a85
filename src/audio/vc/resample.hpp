#pragma once
// resample_to_16k: brings a source to the 16 kHz rate that voice conversion works at, by linear
// interpolation on a grid that keeps the first and the last sample.

#include <cstdint>
#include <span>
#include <vector>

namespace vornek::audio::vc {

//! round(size × 16000 / rate) samples; a copy of `samples` when the rate is 0 or fewer than two
//! samples would come out.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate_hz);

}  // namespace vornek::audio::vc
