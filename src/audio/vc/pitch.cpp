#include "audio/vc/pitch.hpp"

#include <algorithm>
#include <cmath>

namespace vornek::audio::vc {
namespace {

constexpr float kCentsPerBin = 20.0f;
constexpr float kCentsOffset = 1997.3794f;
constexpr float kCentsOrigin = 1884.0f;
constexpr float kReferenceHz = 10.0f;

constexpr float kCoarseFloorHz = 50.0f;
constexpr float kCoarseCeilingHz = 1100.0f;
// The mel value of the floor and the mel span from floor to ceiling, as the single-precision
// values the generator was trained with.
constexpr float kMelOfFloor = 77.75492858886719f;
constexpr float kMelSpan = 986.6532592773438f;
constexpr std::uint32_t kCoarseTop = 255;

}  // namespace

float pitch_bin_to_hz(std::uint32_t bin) {
  const float cents = kCentsPerBin * static_cast<float>(bin) + kCentsOffset - kCentsOrigin;
  return kReferenceHz * std::exp2(cents / 1200.0f);
}

std::uint32_t coarse_pitch(float hz) {
  if (!(hz > 0.0f)) return 0;  // NaN is no pitch either
  if (hz <= kCoarseFloorHz) return 1;
  if (hz >= kCoarseCeilingHz) return kCoarseTop;
  const float mel = std::log(hz / 700.0f + 1.0f) * 1127.0f - kMelOfFloor;
  const float position = std::clamp(mel / kMelSpan, 0.0f, 1.0f);
  const auto rounded = static_cast<std::uint32_t>(std::round(254.0f * position));
  return std::min(rounded + 1, kCoarseTop);
}

}  // namespace vornek::audio::vc
