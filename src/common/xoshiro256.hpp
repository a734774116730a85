#pragma once
// xoshiro256**, the module's one seeded generator: the diffusion noise and the music token
// sampler draw from it, so a seed means the same sequence wherever it is used. Its state is
// SplitMix64's second to fifth outputs of the seed (the first is skipped). A seed's sequence
// decides its clip, so none of this may change.

#include <bit>
#include <cstdint>

namespace vornek::common {

class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) noexcept {
    for (std::uint64_t k = 0; k < 4; ++k) s_[k] = splitmix_mix(seed + (k + 2) * k_golden_gamma);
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

  //! The top 53 bits as a double in [0, 1): the full resolution of a double, for a draw
  //! against a cumulative sum of many small weights.
  double unit_double() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  static constexpr std::uint64_t k_golden_gamma = 0x9E3779B97F4A7C15ull;

  static constexpr std::uint64_t splitmix_mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::uint64_t s_[4];
};

}  // namespace vornek::common
