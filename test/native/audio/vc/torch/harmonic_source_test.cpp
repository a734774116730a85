/*
 * Checks the excitation signal made from a pitch track: harmonic_sines gives nine harmonics as (1,
 * 9, samples), and harmonic_source adds noise to them. The sines are compared sample by sample
 * with a phase summed in double, and over thirty seconds by counting zero crossings. Subtracting
 * the sines from the source leaves the noise, whose spread is measured apart on voiced and
 * unvoiced samples.
 */
#include "audio/vc/torch/harmonic_source.hpp"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vornek::audio::vc::testing {
namespace {

using torch_side::harmonic_sines;
using torch_side::harmonic_source;

at::Tensor pitch_track(const std::vector<float>& frames) {
  return at::tensor(frames, at::kFloat).reshape({1, static_cast<std::int64_t>(frames.size())});
}

TEST(VcHarmonicSource, SinesFollowTheUnwrappedPhaseOfEveryHarmonic) {
  // 10 Hz is unvoiced and 10.01 voiced; the phase keeps running through unvoiced frames.
  const std::vector<float> frames = {0, 220, 10, 10.01f, 5, 440, 97.3f};
  const std::int64_t upsample = 50;
  // A rate of 0 is computed as 1 instead of dividing by zero.
  for (const std::uint32_t rate : {1000u, 0u}) {
    SCOPED_TRACE(rate);
    const at::Tensor sines = harmonic_sines(pitch_track(frames), upsample, rate);
    ASSERT_EQ(sines.sizes(), (at::IntArrayRef{1, 9, 7 * upsample}));
    const auto got = sines.accessor<float, 3>();
    double phase = 0;
    for (std::int64_t t = 0; t < 7 * upsample; ++t) {
      const float hz = frames[t / upsample];
      // The phase advances before the sample is taken, so sample 0 already holds one step.
      phase += hz / double(rate == 0 ? 1 : rate);
      for (std::int64_t h = 1; h <= 9; ++h) {
        const double want = hz > 10.0f ? 0.1 * std::sin(2 * std::numbers::pi * h * phase) : 0.0;
        ASSERT_NEAR(got[0][h - 1][t], want, 2e-6) << "harmonic " << h << " at " << t;
      }
    }
  }
}

TEST(VcHarmonicSource, ThirtySecondsAt220HertzEndOnPitch) {
  // A float running sum rounds each step to the sum's growing spacing: by the last second the
  // pitch is off by far more than half a percent.
  const std::int64_t frames = 30 * 40000 / 400;
  const at::Tensor sines =
      harmonic_sines(at::full({1, frames}, 220.0f), 400, 40000).select(1, 0).select(0, 0);
  const float* s = sines.data_ptr<float>();
  const std::int64_t end = sines.numel();
  ASSERT_EQ(end, 30 * 40000);
  int crossings = 0;
  // A sine changes sign twice per period: 220 Hz gives 440 crossings in the last 40000 samples,
  // which are one second, hence the halving.
  for (std::int64_t t = end - 40000; t < end; ++t) crossings += (s[t - 1] < 0) != (s[t] < 0);
  EXPECT_NEAR(crossings / 2.0, 220.0, 220 * 0.005);
}

TEST(VcHarmonicSource, NoiseIsDrawnPerCallAndLouderOnVoicedSamples) {
  std::vector<float> frames(100, 0.0f);
  std::fill(frames.begin(), frames.begin() + 50, 220.0f);
  const at::Tensor f0 = pitch_track(frames);
  const at::Tensor sines = harmonic_sines(f0, 400, 40000);
  const at::Tensor first = harmonic_source(f0, 400, 40000) - sines;
  const at::Tensor second = harmonic_source(f0, 400, 40000) - sines;
  // 50 voiced frames of 400 samples put the boundary at sample 20000.
  const std::int64_t half = 50 * 400;
  EXPECT_NEAR(first.narrow(2, 0, half).std().item<double>(), 0.1 / 3, 0.1 / 3 * 0.03);
  EXPECT_NEAR(first.narrow(2, half, half).std().item<double>(), 0.003, 0.003 * 0.03);
  EXPECT_NEAR(first.mean().item<double>(), 0.0, 1e-3);
  // Equal draws would cancel to zero here.
  EXPECT_GT((first - second).abs().max().item<double>(), 0.01);
}

}  // namespace
}  // namespace vornek::audio::vc::testing
