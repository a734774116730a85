#pragma once
// Usize: an unsigned 64-bit count or position whose failures the messages call "usize" (a
// list index, a character offset) where a plain 64-bit number says "u64". It reads and writes
// exactly as a std::uint64_t does, a JsonValue's whole double up to 2^53 included.

#include <cstdint>

namespace vornek::codec {

struct Usize {
  std::uint64_t value = 0;
  friend constexpr bool operator==(Usize, Usize) = default;
};

}  // namespace vornek::codec
