/*
 * Fills a list with normal values two at a time from one seeded generator, then scales it.
 */
#include "audio/music/diffusion_noise.hpp"

#include <cmath>

#include "common/xoshiro256.hpp"

namespace vornek::audio::music {

namespace {

struct NoisePair {
  float cos_part;
  float sin_part;
};

NoisePair noise_box_muller(common::Xoshiro256& generator) noexcept {
  // Separate statements fix the order of the draws; swapping them would change the values every
  // seed gives.
  const float u1 = generator.uniform();
  const float u2 = generator.uniform();
  const float r = std::sqrt(-2.0f * std::log(u1));
  const float theta = u2 * 6.2831855f;
  return {r * std::cos(theta), r * std::sin(theta)};
}

}  // namespace

std::vector<float> gaussian_noise(std::size_t count, std::uint64_t seed, float scale) {
  common::Xoshiro256 generator(seed);
  std::vector<float> values(count);
  std::size_t i = 0;
  // Writing i + 1 < count avoids count - 1, which would wrap at zero. A count of 5 uses three
  // pairs.
  for (; i + 1 < count; i += 2) {
    const NoisePair pair = noise_box_muller(generator);
    values[i] = pair.cos_part;
    values[i + 1] = pair.sin_part;
  }
  if (i < count) values[i] = noise_box_muller(generator).cos_part;
  for (float& value : values) value *= scale;
  return values;
}

}  // namespace vornek::audio::music
