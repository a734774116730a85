#include "audio/music/diffusion_noise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using vornek::audio::music::gaussian_noise;

// The published generators, written out here as their authors give them, so that the noise is
// checked against the algorithm rather than against itself.
struct ReferenceSplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

struct ReferenceXoshiro256 {
  std::uint64_t s[4];
  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
};

ReferenceXoshiro256 noise_reference_generator(std::uint64_t seed) {
  ReferenceSplitMix64 mix{seed};
  mix.next();  // the first output is not used
  ReferenceXoshiro256 xoshiro{};
  for (std::uint64_t& word : xoshiro.s) word = mix.next();
  return xoshiro;
}

float noise_reference_uniform(ReferenceXoshiro256& g) {
  return static_cast<float>((static_cast<double>(g.next() >> 40) + 0.5) / 16777216.0);
}

std::vector<float> noise_reference_values(std::size_t count, std::uint64_t seed) {
  ReferenceXoshiro256 g = noise_reference_generator(seed);
  std::vector<float> out;
  while (out.size() < count) {
    const float u1 = noise_reference_uniform(g);
    const float u2 = noise_reference_uniform(g);
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float theta = u2 * 6.2831855f;
    out.push_back(r * std::cos(theta));
    if (out.size() < count) out.push_back(r * std::sin(theta));
  }
  return out;
}

TEST(GaussianNoise, ReferenceGeneratorsAreThePublishedOnes) {
  // The published first output of SplitMix64 from seed 0, and of xoshiro256** from the state
  // {1, 2, 3, 4}.
  ReferenceSplitMix64 mix{0};
  EXPECT_EQ(mix.next(), 0xE220A8397B1DCDAFull);
  ReferenceXoshiro256 xoshiro{{1, 2, 3, 4}};
  for (const std::uint64_t published : {11520ull, 0ull, 1509978240ull, 1215971899390074240ull}) {
    EXPECT_EQ(xoshiro.next(), published);
  }
}

TEST(GaussianNoise, FirstValuesAtSeedZeroMatchTheReference) {
  const std::vector<float> expected = noise_reference_values(8, 0);
  EXPECT_EQ(gaussian_noise(8, 0, 1.0f), expected);
  // The scale multiplies every element after Box–Muller.
  std::vector<float> scaled = expected;
  for (float& v : scaled) v *= 80.0f;
  EXPECT_EQ(gaussian_noise(8, 0, 80.0f), scaled);
}

TEST(GaussianNoise, OddCountTakesAFreshPairForItsLastElement) {
  for (std::uint64_t seed : {0ull, 7ull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(seed);
    const std::vector<float> three = gaussian_noise(3, seed, 1.0f);
    EXPECT_EQ(three, noise_reference_values(3, seed));
    // Its last element is the cosine of the second pair, not the sine of the first.
    EXPECT_EQ(three[2], gaussian_noise(4, seed, 1.0f)[2]);
    EXPECT_EQ(gaussian_noise(1, seed, 1.0f), std::vector<float>{three[0]});
  }
  EXPECT_TRUE(gaussian_noise(0, 0, 1.0f).empty());
}

TEST(GaussianNoise, SeedsGiveTheirOwnStandardNormalValues) {
  const std::vector<float> values = gaussian_noise(20000, 3, 1.0f);
  EXPECT_EQ(values, gaussian_noise(20000, 3, 1.0f));
  EXPECT_NE(values, gaussian_noise(20000, 4, 1.0f));
  double sum = 0, squares = 0;
  for (float v : values) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / values.size();
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(squares / values.size() - mean * mean, 1.0, 0.05);
}

}  // namespace
