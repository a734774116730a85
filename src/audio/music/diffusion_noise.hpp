#pragma once
// The seeded Gaussian noise a diffusion sampler starts from. The values depend only on the seed
// and the count, so one prompt and seed give the same clip on every machine and every run.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornek::audio::music {

//! `count` standard normal values times `scale`, from xoshiro256** seeded with SplitMix64
//! outputs 2 to 5 of `seed`, paired by Box–Muller in 32-bit floats (element 2k the cosine,
//! 2k + 1 the sine of one pair of draws). An odd count fills its last element from a pair of
//! its own, of which it keeps the cosine.
std::vector<float> gaussian_noise(std::size_t count, std::uint64_t seed, float scale);

}  // namespace vornek::audio::music
