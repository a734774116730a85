/*
 * Converts samples to 16 kHz by fixing the output length first, then mapping each output index
 * back onto the input and mixing the two samples around it.
 */
#include "audio/vc/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornek::audio::vc {
namespace {

constexpr double kTargetRateHz = 16000.0;

// The bounds are tested before the cast, since converting an out-of-range double to an integer is
// undefined. 48000 samples at 48000 Hz give 16000.
std::size_t resampled_length(std::size_t length, std::uint32_t rate_hz) {
  const double wanted =
      std::round(static_cast<double>(length) * kTargetRateHz / static_cast<double>(rate_hz));
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::size_t>::max());
  if (!(wanted > 0.0)) return 0;
  return wanted >= kMax ? std::numeric_limits<std::size_t>::max()
                        : static_cast<std::size_t>(wanted);
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate_hz) {
  if (samples.empty()) return {};
  if (rate_hz == 0) return {samples.begin(), samples.end()};
  const std::size_t length = samples.size();
  const std::size_t count = resampled_length(length, rate_hz);
  if (count <= 1) return {samples.begin(), samples.end()};
  // Both ends are pinned: 4 samples at 32000 Hz give 2, the step is 3 / 1, and the positions are 0
  // and 3. The early return for a count of 0 or 1 keeps the divisor above zero.
  const double step = static_cast<double>(length - 1) / static_cast<double>(count - 1);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto left = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(left));
    // At the last sample there is no right neighbour, so it stands in for its own.
    const std::size_t right = std::min(left + 1, length - 1);
    out[i] = (1.0f - fraction) * samples[left] + fraction * samples[right];
  }
  return out;
}

}  // namespace vornek::audio::vc
