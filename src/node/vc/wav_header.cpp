#include "node/vc/wav_header.hpp"

#include "audio/riff_chunks.hpp"

namespace vornek::node::vc {

namespace {

constexpr std::size_t kMinimalWavSize = 44;
constexpr std::size_t kFirstChunk = 12;
constexpr std::size_t kFmtFieldsSize = 16;

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

}  // namespace

WavHeaderInfo read_wav_header_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinimalWavSize || !audio::riff_tag_at(bytes, 0, "RIFF") ||
      !audio::riff_tag_at(bytes, 8, "WAVE"))
    return {};
  std::optional<WavFormat> format;
  std::optional<std::uint64_t> data_length;
  audio::walk_riff_chunks(bytes, kFirstChunk, [&](const audio::RiffChunk& chunk) {
    // A "fmt " too short for its fields says nothing: it is skipped like any other chunk.
    if (chunk.is("fmt ") && chunk.body.size() >= kFmtFieldsSize) {
      format = WavFormat{audio::riff_u16_at(chunk.body, 2), audio::riff_u32_at(chunk.body, 4),
                         audio::riff_u16_at(chunk.body, 14)};
    } else if (chunk.is("data")) {
      data_length = chunk.body.size();
    }
    return format && data_length ? audio::RiffWalk::Stop : audio::RiffWalk::Continue;
  });
  if (!format || !data_length) return {};
  const std::uint64_t frame_bytes =
      static_cast<std::uint64_t>(format->bits_per_sample / 8) * format->channels;
  // A rate of 0 would make the duration infinite: it is no information either.
  if (frame_bytes == 0 || format->sample_rate == 0) return {};
  const std::uint64_t frames = *data_length / frame_bytes;
  return {format->sample_rate,
          static_cast<double>(frames) / static_cast<double>(format->sample_rate)};
}

}  // namespace vornek::node::vc
