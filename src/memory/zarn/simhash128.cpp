#include "memory/zarn/simhash128.hpp"

#include <cstring>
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

// Two 64-bit halves without a branch: with a 128-bit shift and a branch a bit, this took over a
// third as long as the sums below; in halves, a seventh.
Bits128 signs(const std::array<float, kHyperplanes>& sums) {
  std::uint64_t half[2] = {};
  for (std::size_t i = 0; i < kHyperplanes; ++i)
    half[i / 64] |= std::uint64_t{sums[i] > 0} << (i % 64);
  return Bits128{half[1]} << 64 | half[0];
}

// Four and eight floats in one vector register (SSE2, AVX2), and the registers of sums a block
// keeps: eight, half of what either has.
constexpr std::size_t kRegisters = 8;
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));

// Hyperplanes [first, first + kRegisters * lanes) summed over the vector in registers: one
// register of Lanes per group of side-by-side normals. Each sum still sees the components in
// order, one product then one addition (never fused: this file is compiled with
// -ffp-contract=off, see CMakeLists.txt), so it is bit for bit the plain definition's; only the
// number of sums formed at once changes with the vector width.
template <class Lanes>
[[gnu::always_inline]] inline void sum_block(const float* normals, std::span<const float> vector,
                                             std::size_t first, float* sums) {
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
  Lanes acc[kRegisters] = {};
  for (std::size_t k = 0; k < vector.size(); ++k) {
    // A scalar times a vector of lanes is one broadcast; a vector filled lane by lane was eight
    // inserts a component, which took as long as the products and sums together.
    const float component = vector[k];
    const float* row = normals + k * kHyperplanes + first;
    // Unrolled, the sums stay in registers for the whole vector.
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRegisters; ++r) {
      Lanes normal;
      std::memcpy(&normal, row + r * kLanes, sizeof normal);
      const Lanes product = component * normal;
      acc[r] = acc[r] + product;
    }
  }
  std::memcpy(sums + first, acc, sizeof acc);
}

template <class Lanes>
[[gnu::always_inline]] inline void sum_all(const float* normals, std::span<const float> vector,
                                           float* sums) {
  constexpr std::size_t kBlock = kRegisters * (sizeof(Lanes) / sizeof(float));
  for (std::size_t first = 0; first < kHyperplanes; first += kBlock)
    sum_block<Lanes>(normals, vector, first, sums);
}

// Eight sums a register where the processor has AVX2, four (SSE2, every x86-64) elsewhere.
[[gnu::target("avx2")]] void sum_with_avx2(const float* normals, std::span<const float> vector,
                                           float* sums) {
  sum_all<Float8>(normals, vector, sums);
}

void sum_portably(const float* normals, std::span<const float> vector, float* sums) {
  sum_all<Float4>(normals, vector, sums);
}

// The memory seed's normals as floats, component-major: the 128 hyperplanes' values for one
// component lie side by side, so one pass over the vector updates a block of sums at once (in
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

  Bits128 simhash(std::span<const float> vector, SimhashKernel kernel) const {
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    alignas(64) std::array<float, kHyperplanes> sums{};
    if (kernel == SimhashKernel::kAvx2 && has_avx2) {
      sum_with_avx2(normals_.data(), vector, sums.data());
    } else {
      sum_portably(normals_.data(), vector, sums.data());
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

Bits128 simhash128(std::span<const float> vector, std::uint64_t seed, SimhashKernel kernel) {
  if (seed == kCachedHyperplaneSeed && vector.size() <= kCachedComponents)
    return hyperplane_cache().simhash(vector, kernel);
  return simhash_streamed(vector, seed);
}

std::array<std::uint8_t, 16> to_big_endian(Bits128 bits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t b = 0; b < 16; ++b) bytes[15 - b] = static_cast<std::uint8_t>(bits >> (8 * b));
  return bytes;
}

}  // namespace vornek::memory::zarn
