#pragma once
// The generator's excitation: a sine per harmonic of the pitch track (the fundamental and 8
// overtones) on voiced samples, plus Gaussian noise. Apart from the generator so that the tests
// can look at the sines without the noise.

#include <ATen/ATen.h>

#include <cstdint>

namespace vornek::audio::vc::torch_side {

//! `f0` (B, T) in hertz → (B, 9, T · `upsample`) f32: channel h − 1 is 0.1 · sin(2π · h · φ)
//! on samples above 10 Hz and 0 elsewhere, φ the running sum of f0 / max(`sample_rate`, 1)
//! along the frames repeated `upsample` times. φ is accumulated in double and kept to its
//! fractional part, so that the pitch holds however long the track is.
at::Tensor harmonic_sines(const at::Tensor& f0, std::int64_t upsample, std::uint32_t sample_rate);

//! The sines plus standard-normal noise drawn on every call, 0.1 / 3 wide on voiced samples
//! and 0.003 on unvoiced ones.
at::Tensor harmonic_source(const at::Tensor& f0, std::int64_t upsample, std::uint32_t sample_rate);

}  // namespace vornek::audio::vc::torch_side
