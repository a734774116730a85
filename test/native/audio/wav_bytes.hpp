#pragma once
// Little-endian writers for hand-made WAV files in the tests of the WAV readers: each test lays
// out its own chunks (padded or not, sizes true or lying) from these pieces.

#include <cstdint>
#include <vector>

namespace vornek::audio::testing {

using WavBytes = std::vector<std::uint8_t>;

inline void put_u16(WavBytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

inline void put_u32(WavBytes& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

//! A "fmt " chunk's body: format `code`, the rates derived from the other fields; the
//! extensible layout carries `code` in its sub-format instead.
inline WavBytes fmt_body(unsigned code, unsigned channels, std::uint32_t rate, unsigned bits,
                         bool extensible = false) {
  WavBytes out;
  put_u16(out, extensible ? 0xFFFE : code);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * bits / 8);
  put_u16(out, channels * bits / 8);
  put_u16(out, bits);
  if (extensible) {
    put_u16(out, 22);
    put_u16(out, bits);
    put_u32(out, 0);
    put_u16(out, code);
    out.resize(out.size() + 14);
  }
  return out;
}

}  // namespace vornek::audio::testing
