#include "audio/music/diffusion_noise.hpp"

#include <bit>
#include <cmath>

namespace vornek::audio::music {

namespace {

constexpr std::uint64_t k_noise_golden_gamma = 0x9E3779B97F4A7C15ull;

std::uint64_t noise_splitmix_mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**, its state SplitMix64's second to fifth outputs of the seed (the first is
// skipped). A seed's noise decides its clip, so none of this may change.
class NoiseGenerator {
 public:
  explicit NoiseGenerator(std::uint64_t seed) noexcept {
    for (std::uint64_t k = 0; k < 4; ++k) {
      s_[k] = noise_splitmix_mix(seed + (k + 2) * k_noise_golden_gamma);
    }
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  //! The top 24 bits, centred in their interval: strictly inside (0, 1), so the logarithm of
  //! Box–Muller never sees 0.
  float uniform() noexcept {
    return static_cast<float>((static_cast<double>(next() >> 40) + 0.5) * 0x1p-24);
  }

 private:
  std::uint64_t s_[4];
};

struct NoisePair {
  float cos_part;
  float sin_part;
};

NoisePair noise_box_muller(NoiseGenerator& generator) noexcept {
  const float u1 = generator.uniform();
  const float u2 = generator.uniform();
  const float r = std::sqrt(-2.0f * std::log(u1));
  const float theta = u2 * 6.2831855f;
  return {r * std::cos(theta), r * std::sin(theta)};
}

}  // namespace

std::vector<float> gaussian_noise(std::size_t count, std::uint64_t seed, float scale) {
  NoiseGenerator generator(seed);
  std::vector<float> values(count);
  std::size_t i = 0;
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
