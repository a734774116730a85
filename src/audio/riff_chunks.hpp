#pragma once
// The little-endian fields and the chunk walk shared by the WAV readers. Each reader decides
// which chunks it keeps and when it has seen enough; the walk only guarantees that no chunk body
// reaches past the bytes, whatever its declared size claims.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace vornek::audio {

inline std::uint16_t riff_u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t riff_u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

inline bool riff_tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

//! The fields every "fmt " body starts with; a body shorter than kWavFmtFieldsSize has not all.
struct WavFmtFields {
  std::uint16_t code = 0;  //!< 1 for PCM
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};
inline constexpr std::size_t kWavFmtFieldsSize = 16;

//! The fields of `body`, which holds at least kWavFmtFieldsSize bytes.
inline WavFmtFields wav_fmt_fields(std::span<const std::uint8_t> body) {
  return {riff_u16_at(body, 0), riff_u16_at(body, 2), riff_u32_at(body, 4), riff_u16_at(body, 14)};
}

//! One chunk: its header's position and its body, cut at the end of the bytes.
struct RiffChunk {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> body;

  bool is(const char (&tag)[5]) const { return riff_tag_at(header, 0, tag); }
};

enum class RiffWalk { Continue, Stop };

//! Calls `visit` for each chunk whose whole 8-byte header lies in `bytes`, from `first` on,
//! until it answers Stop. The next header follows the body, moved to an even offset (chunks are
//! padded to an even size); a body cut at the end of the bytes leaves no room for another.
template <class Visit>
void walk_riff_chunks(std::span<const std::uint8_t> bytes, std::size_t first, Visit&& visit) {
  // 64-bit offsets: a 32-bit size added to a large offset cannot wrap.
  std::uint64_t at = first;
  while (at + 8 <= bytes.size()) {
    const std::uint64_t body_at = at + 8;
    const std::uint64_t body_size =
        std::min<std::uint64_t>(riff_u32_at(bytes, at + 4), bytes.size() - body_at);
    const RiffChunk chunk{bytes.subspan(at, 8), bytes.subspan(body_at, body_size)};
    if (visit(chunk) == RiffWalk::Stop) return;
    const std::uint64_t end = body_at + body_size;
    at = end + (end & 1);
  }
}

}  // namespace vornek::audio
