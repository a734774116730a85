#include "node/vc/wav_header.hpp"

#include "audio/riff_chunks.hpp"

namespace vornek::node::vc {

namespace {

constexpr std::size_t kMinimalWavSize = 44;
constexpr std::size_t kFirstChunk = 12;

}  // namespace

WavHeaderInfo read_wav_header_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinimalWavSize || !audio::riff_tag_at(bytes, 0, "RIFF") ||
      !audio::riff_tag_at(bytes, 8, "WAVE"))
    return {};
  std::optional<audio::WavFmtFields> format;
  std::optional<std::uint64_t> data_length;
  audio::walk_riff_chunks(bytes, kFirstChunk, [&](const audio::RiffChunk& chunk) {
    // A "fmt " too short for its fields says nothing: it is skipped like any other chunk.
    if (chunk.is("fmt ") && chunk.body.size() >= audio::kWavFmtFieldsSize) {
      format = audio::wav_fmt_fields(chunk.body);
    } else if (chunk.is("data")) {
      data_length = chunk.body.size();
    }
    return format && data_length ? audio::RiffWalk::Stop : audio::RiffWalk::Continue;
  });
  if (!format || !data_length) return {};
  const std::uint64_t frame_bytes =
      static_cast<std::uint64_t>(format->bits / 8) * format->channels;
  // A rate of 0 would make the duration infinite: it is no information either.
  if (frame_bytes == 0 || format->rate == 0) return {};
  const std::uint64_t frames = *data_length / frame_bytes;
  return {format->rate,
          static_cast<double>(frames) / static_cast<double>(format->rate)};
}

}  // namespace vornek::node::vc
