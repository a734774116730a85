#include "memory/zarn/seeded_normal_stream.hpp"

#include <blake3.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "memory/zarn/ziggurat_tables.hpp"

namespace vornek::memory::zarn {

namespace {

// The C library learns the processor's features on its first hash and keeps them in a plain
// global. Making that first hash once, under a one-time initialisation, keeps threads that hash
// for the first time together from racing on the global.
void detect_blake3_features_once() {
  static const bool detected = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof(digest));
    return true;
  }();
  (void)detected;
}

}  // namespace

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> input) {
  detect_blake3_features_once();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

SeededNormalStream::SeededNormalStream(std::span<const std::uint8_t> key_input)
    : keystream_(blake3_hash(key_input)) {}

std::uint64_t SeededNormalStream::next_word() {
  if (next_ == words_.size()) {
    std::array<std::uint8_t, sizeof(words_)> bytes;
    keystream_.fill(bytes);
    std::memcpy(words_.data(), bytes.data(), bytes.size());
    if constexpr (std::endian::native == std::endian::big)
      for (auto& word : words_) word = std::byteswap(word);
    next_ = 0;
  }
  return words_[next_++];
}

namespace {

// A double in [2, 4) or [1, 2) made of the word's top 52 bits as the fraction.
double fraction_in(std::uint64_t word, std::uint64_t exponent_bits) {
  return std::bit_cast<double>((word >> 12) | exponent_bits);
}

constexpr std::uint64_t kExponentTwo = 0x4000000000000000ull;
constexpr std::uint64_t kExponentOne = 0x3FF0000000000000ull;
constexpr double kOneLessHalfUlp = 0x1.fffffffffffffp-1;  // 1 - 2^-53

}  // namespace

double SeededNormalStream::next_normal() {
  const ZigguratTables& tables = ziggurat_tables();
  for (;;) {
    const std::uint64_t word = next_word();
    const std::size_t layer = word & 0xFF;
    const double u = fraction_in(word, kExponentTwo) - 3.0;
    const double x = u * tables.x[layer];
    if (std::fabs(x) < tables.x[layer + 1]) return x;
    if (layer == 0) return tail(u < 0);
    const double r = static_cast<double>(next_word() >> 11) * 0x1p-53;
    const double t = r * (tables.f[layer] - tables.f[layer + 1]) + tables.f[layer + 1];
    if (std::exp(x * x * -0.5) > t) return x;
  }
}

// Marsaglia's tail method beyond R.
double SeededNormalStream::tail(bool negative) {
  double xt = 0;
  double yt = 0;
  do {
    const double ua = fraction_in(next_word(), kExponentOne) - kOneLessHalfUlp;
    const double ub = fraction_in(next_word(), kExponentOne) - kOneLessHalfUlp;
    xt = std::log(ua) / kZigguratR;
    yt = std::log(ub);
  } while (xt * xt > -2 * yt);
  return negative ? xt - kZigguratR : kZigguratR - xt;
}

}  // namespace vornek::memory::zarn
