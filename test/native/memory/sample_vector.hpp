#pragma once
// A fixed pseudo-random vector for the fingerprint tests: the same on every machine.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornek::memory::testing {

//! `n` values in [-1, 1) from a xorshift stream started at `state`.
inline std::vector<float> sample_vector(std::size_t n, std::uint64_t state) {
  std::vector<float> v(n);
  for (float& x : v) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x = static_cast<float>(static_cast<double>(state >> 11) * 0x1p-52 - 1.0);
  }
  return v;
}

}  // namespace vornek::memory::testing
