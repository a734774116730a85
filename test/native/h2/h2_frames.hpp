#pragma once
// HTTP/2 frames written by hand, for a peer the test plays byte by byte: what a well-behaved
// nghttp2 server never sends, or a server too simple to need a session of its own.

#include <cstdint>
#include <vector>

namespace vornek::testing {

//! `value` in network order, as HTTP/2 writes its 32-bit fields.
inline std::vector<std::uint8_t> big_endian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

//! Appends one frame to `out`: its 9-byte header (24-bit length, type, flags, stream) and
//! `payload`.
inline void append_raw_frame(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint8_t flags,
                             std::uint32_t stream, const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.insert(out.end(),
             {static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), type, flags});
  const std::vector<std::uint8_t> stream_id = big_endian32(stream);
  out.insert(out.end(), stream_id.begin(), stream_id.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

inline std::vector<std::uint8_t> raw_frame(std::uint8_t type, std::uint8_t flags,
                                           std::uint32_t stream,
                                           const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  append_raw_frame(frame, type, flags, stream, payload);
  return frame;
}

}  // namespace vornek::testing
