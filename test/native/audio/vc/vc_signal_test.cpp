// The pitch conversions and the resampler of voice conversion, at the values the generator and
// the pitch model were trained on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/vc/pitch.hpp"
#include "audio/vc/resample.hpp"

namespace vc_signal_test {
namespace {

using vornek::audio::vc::coarse_pitch;
using vornek::audio::vc::pitch_bin_to_hz;
using vornek::audio::vc::resample_to_16k;

TEST(VcPitch, CoarseBinsFollowTheMelScaleBetween50And1100Hz) {
  const struct {
    float hz;
    std::uint32_t bin;
  } cases[] = {{0.0f, 0},      {-5.0f, 0},     {std::nanf(""), 0}, {30.0f, 1},
               {50.0f, 1},     {100.0f, 20},   {200.0f, 54},       {440.0f, 122},
               {1000.0f, 238}, {1099.9f, 255}, {1100.0f, 255},     {20000.0f, 255}};
  for (const auto& c : cases) EXPECT_EQ(coarse_pitch(c.hz), c.bin) << c.hz << " Hz";
}

TEST(VcPitch, ModelBinsAreTwentyCentsApartFrom10_68Hz) {
  EXPECT_NEAR(pitch_bin_to_hz(0), 10.68f, 0.005f);
  // 134 bins of 20 cents are 2680 cents, a factor of 2^(134/60), about 4.70, over bin 0.
  EXPECT_NEAR(pitch_bin_to_hz(134), 50.20f, 0.005f);
  EXPECT_NEAR(pitch_bin_to_hz(359), 675.47f, 0.005f);
  EXPECT_NEAR(pitch_bin_to_hz(60) / pitch_bin_to_hz(0), 2.0f, 1e-5f);  // 60 bins, one octave
}

TEST(VcResample, KeepsTheEndsAndInterpolatesBetween) {
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const auto down = resample_to_16k(ramp, 48000);
  ASSERT_EQ(down.size(), 16000u);
  EXPECT_EQ(down.front(), 0.0f);
  EXPECT_EQ(down.back(), 47999.0f);
  // The first and last samples map onto each other, so the step is 47999/15999 and not 3. Output
  // 8000 reads position 24001; a plain factor of 3 would give 24000 and fail.
  EXPECT_NEAR(down[8000], 8000.0f * 47999.0f / 15999.0f, 0.01f);

  const std::vector<float> pair{0.0f, 1.0f};
  EXPECT_EQ(resample_to_16k(pair, 8000),
            (std::vector<float>{0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));
}

TEST(VcResample, ReturnsTheInputWhenNothingIsToBeDone) {
  const std::vector<float> three{0.25f, -0.5f, 0.75f};
  EXPECT_EQ(resample_to_16k(three, 16000), three);
  EXPECT_EQ(resample_to_16k(three, 48000), three);  // one sample would come out
  EXPECT_EQ(resample_to_16k(three, 0), three);
  // Two samples come out, but there is no second input to interpolate towards, so the one value is
  // repeated.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.5f}, 8000), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(resample_to_16k({}, 8000).empty());
}

}  // namespace
}  // namespace vc_signal_test
