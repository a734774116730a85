#include "memory/zarn/simhash128.hpp"

#include <memory>
#include <vector>

#include "memory/zarn/seeded_normal_stream.hpp"

namespace vornek::memory::zarn {

namespace {

constexpr std::size_t kHyperplanes = 128;

SeededNormalStream hyperplane_stream(std::uint64_t seed, std::size_t index) {
  std::array<std::uint8_t, 9> key_input{};
  for (std::size_t b = 0; b < 8; ++b) key_input[b] = static_cast<std::uint8_t>(seed >> (8 * b));
  key_input[8] = static_cast<std::uint8_t>(index);
  return SeededNormalStream(key_input);
}

Bits128 signs(const std::array<float, kHyperplanes>& sums) {
  Bits128 bits = 0;
  for (std::size_t i = 0; i < kHyperplanes; ++i)
    if (sums[i] > 0) bits |= Bits128{1} << i;
  return bits;
}

// The memory seed's normals as floats, component-major: the 128 hyperplanes' values for one
// component lie side by side, so one pass over the vector updates all 128 sums at once (in
// vector registers), each still summed in component order. 1 MiB, built on first use.
class HyperplaneCache {
 public:
  HyperplaneCache() : normals_(kCachedComponents * kHyperplanes) {
    for (std::size_t i = 0; i < kHyperplanes; ++i) {
      SeededNormalStream stream = hyperplane_stream(kCachedHyperplaneSeed, i);
      for (std::size_t k = 0; k < kCachedComponents; ++k)
        normals_[k * kHyperplanes + i] = static_cast<float>(stream.next_normal());
    }
  }

  Bits128 simhash(std::span<const float> vector) const {
    alignas(64) std::array<float, kHyperplanes> sums{};
    for (std::size_t k = 0; k < vector.size(); ++k) {
      const float v = vector[k];
      const float* row = normals_.data() + k * kHyperplanes;
      for (std::size_t i = 0; i < kHyperplanes; ++i) sums[i] = sums[i] + v * row[i];
    }
    return signs(sums);
  }

 private:
  std::vector<float> normals_;
};

const HyperplaneCache& hyperplane_cache() {
  static const HyperplaneCache cache;
  return cache;
}

// Any other seed, or a longer vector: each hyperplane's normals straight from its stream.
Bits128 simhash_streamed(std::span<const float> vector, std::uint64_t seed) {
  std::array<float, kHyperplanes> sums{};
  for (std::size_t i = 0; i < kHyperplanes; ++i) {
    SeededNormalStream stream = hyperplane_stream(seed, i);
    float sum = 0.0f;
    for (const float v : vector) sum = sum + v * static_cast<float>(stream.next_normal());
    sums[i] = sum;
  }
  return signs(sums);
}

}  // namespace

Bits128 simhash128(std::span<const float> vector, std::uint64_t seed) {
  if (seed == kCachedHyperplaneSeed && vector.size() <= kCachedComponents)
    return hyperplane_cache().simhash(vector);
  return simhash_streamed(vector, seed);
}

std::array<std::uint8_t, 16> to_big_endian(Bits128 bits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t b = 0; b < 16; ++b) bytes[15 - b] = static_cast<std::uint8_t>(bits >> (8 * b));
  return bytes;
}

}  // namespace vornek::memory::zarn
