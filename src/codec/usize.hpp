#pragma once
// Usize: a count, index or position held in 64 bits whose failures name it "usize", where a plain
// 64-bit integer field says "u64". It reads and writes as a u64 does, a JsonValue's whole double up to 2^53 included.
// A record may hold it as its member, or keep a plain std::uint64_t and mark the field
// .as<codec::Usize>() (record.hpp).

#include <compare>
#include <cstdint>

namespace vornek::codec {

struct Usize {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(const Usize&, const Usize&) = default;
};

}  // namespace vornek::codec
