#pragma once
// SeededNormalStream: a deterministic source of standard normal doubles, the same on every
// machine for the same key input. The key input is hashed with BLAKE3 into a ChaCha20 key; the
// keystream, read as little-endian 64-bit words, feeds a 256-layer Ziggurat. Every hyperplane
// and projection row of the Zarn codec is drawn from one of these streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "memory/zarn/chacha20_keystream.hpp"

namespace vornek::memory::zarn {

//! The 32-byte BLAKE3 hash (plain mode: no key, no context) of `input`.
std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> input);

class SeededNormalStream {
 public:
  explicit SeededNormalStream(std::span<const std::uint8_t> key_input);

  //! The next standard normal value.
  double next_normal();

 private:
  //! The next eight keystream bytes, little-endian.
  std::uint64_t next_word();
  double tail(bool negative);

  ChaCha20Keystream keystream_;
  // Keystream is fetched in blocks: one draw is nearly always one word.
  std::array<std::uint64_t, 64> words_{};
  std::size_t next_ = words_.size();
};

}  // namespace vornek::memory::zarn
