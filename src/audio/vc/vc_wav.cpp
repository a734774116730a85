/*
 * Decodes 16-bit PCM WAV bytes to mono floats and encodes mono floats back. Decoding first
 * collects the format and data chunks in one walk, then validates them, and mixes the channels
 * last, so the mixing can rely on a nonzero channel count and whole frames. Encoding hands over to
 * the shared WAV writer.
 */
#include "audio/vc/vc_wav.hpp"

#include <fmt/format.h>

#include <optional>

#include "audio/riff_chunks.hpp"
#include "audio/wav_writer.hpp"

namespace vornek::audio::vc {
namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint16_t kFormatPcm = 1;
constexpr float kPcm16Scale = 1.0f / 32767.0f;

// `data` is a view into the caller's bytes, not a copy, so those bytes must stay alive until
// mixing is done.
struct FoundChunks {
  std::optional<WavFmtFields> format;
  std::optional<std::span<const std::uint8_t>> data;
  bool short_format = false;
};

// A later "fmt " or "data" replaces an earlier one; a short "fmt " ends the search, since the
// file is refused for it whatever follows.
FoundChunks find_chunks(std::span<const std::uint8_t> bytes) {
  FoundChunks found;
  // The walk starts at byte 12, past the RIFF tag, the size field and the WAVE tag.
  walk_riff_chunks(bytes, 12, [&](const RiffChunk& chunk) {
    if (chunk.is("data")) {
      found.data = chunk.body;
    } else if (chunk.is("fmt ")) {
      if (chunk.body.size() < kWavFmtFieldsSize) {
        found.short_format = true;
        return RiffWalk::Stop;
      }
      found.format = wav_fmt_fields(chunk.body);
      if (found.data) return RiffWalk::Stop;
    }
    // Chunks may come in either order; the walk ends once both are present, so replacement can
    // happen only before that.
    return found.format && found.data ? RiffWalk::Stop : RiffWalk::Continue;
  });
  return found;
}

std::expected<void, std::string> check_format(const WavFmtFields& format) {
  if (format.code != kFormatPcm) {
    return std::unexpected(
        fmt::format("WAV audio_format = {}; only PCM (1) is supported", format.code));
  }
  if (format.bits != 16) {
    return std::unexpected(
        fmt::format("WAV bits_per_sample = {}; only 16-bit PCM is supported", format.bits));
  }
  if (format.channels == 0) return std::unexpected("WAV has zero channels");
  return {};
}

std::vector<float> mix_to_mono(std::span<const std::uint8_t> data, std::size_t channels) {
  const std::size_t stride = channels * 2;
  const float per_channel = 1.0f / static_cast<float>(channels);
  std::vector<float> samples(data.size() / stride);
  for (std::size_t frame = 0; frame < samples.size(); ++frame) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      // The cast restores the sign: 0xFFFF reads as 65535 and becomes -1.
      const auto value = static_cast<std::int16_t>(riff_u16_at(data, frame * stride + channel * 2));
      sum += static_cast<float>(value) * kPcm16Scale;
    }
    // A stereo frame of 32767 and 0 gives (1.0 + 0.0) * 0.5 = 0.5.
    samples[frame] = sum * per_channel;
  }
  return samples;
}

}  // namespace

std::expected<MonoAudio, std::string> decode_wav_mono(std::span<const std::uint8_t> bytes) {
  // 44 bytes is the 12-byte RIFF header, a 24-byte fmt chunk and the 8-byte data chunk header.
  if (bytes.size() < kHeaderBytes) {
    return std::unexpected("input WAV too small (need at least 44-byte header)");
  }
  if (!riff_tag_at(bytes, 0, "RIFF") || !riff_tag_at(bytes, 8, "WAVE")) {
    return std::unexpected("input is not a RIFF/WAVE file");
  }
  const FoundChunks found = find_chunks(bytes);
  if (found.short_format) return std::unexpected("WAV fmt chunk shorter than 16 bytes");
  if (!found.format) return std::unexpected("WAV missing fmt chunk");
  if (!found.data) return std::unexpected("WAV missing data chunk");
  if (auto checked = check_format(*found.format); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // check_format has already refused zero channels, so the remainder below never divides by zero.
  // Stereo has a stride of 4, so 4098 data bytes are refused, while empty data passes and gives no
  // samples.
  const std::size_t stride = std::size_t{found.format->channels} * 2;
  if (found.data->size() % stride != 0) {
    return std::unexpected(fmt::format("WAV data length {} not a multiple of frame stride {}",
                                       found.data->size(), stride));
  }
  return MonoAudio{mix_to_mono(*found.data, found.format->channels), found.format->rate};
}

std::vector<std::uint8_t> encode_wav_mono16(std::span<const float> samples,
                                            std::uint32_t sample_rate_hz) {
  return encode_wav_pcm16(samples, sample_rate_hz, 1);
}

}  // namespace vornek::audio::vc
