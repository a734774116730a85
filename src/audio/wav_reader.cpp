/*
 * Turns WAV bytes into floats in stages: the outer tags are checked, one walk over the chunks
 * finds the format and the samples, then the format is checked and the samples converted. The walk
 * records only the format fields and a view into the caller's bytes, so no sample is touched
 * before the format is accepted.
 */
#include "audio/wav_reader.hpp"

#include <fmt/format.h>

#include <optional>

#include "audio/riff_chunks.hpp"

namespace vornek::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// cbSize, valid bits and channel mask come before the sub-format GUID, whose first two bytes
// are the format code.
constexpr std::size_t kExtensibleSubFormatOffset = 24;

// An extensible format names its code in its sub-format.
WavFmtFields read_format(std::span<const std::uint8_t> body) {
  WavFmtFields format = wav_fmt_fields(body);
  // A body under 26 bytes has no room for the sub-format code; it then gets code 0, which
  // decode_wav refuses because it is not PCM.
  if (format.code == kFormatExtensible) {
    format.code = body.size() >= kExtensibleSubFormatOffset + 2
                      ? riff_u16_at(body, kExtensibleSubFormatOffset)
                      : std::uint16_t{0};
  }
  return format;
}

// The index counts 16-bit values, not bytes: index 3 reads bytes 6 and 7. Callers keep it below
// half the data size.
std::int16_t sample_at(std::span<const std::uint8_t> data, std::size_t index) {
  return static_cast<std::int16_t>(riff_u16_at(data, 2 * index));
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 43) return std::unexpected("audio file too small to be a valid WAV");
  if (!riff_tag_at(bytes, 0, "RIFF") || !riff_tag_at(bytes, 8, "WAVE")) {
    return std::unexpected("audio file is not a valid WAV (missing RIFF/WAVE header)");
  }
  std::optional<WavFmtFields> format;
  std::optional<std::span<const std::uint8_t>> data;
  // Chunks may come in either order and the first usable one of each kind wins. A "fmt " chunk too
  // short for its fields is passed over, so a later one can still be taken.
  walk_riff_chunks(bytes, 12, [&](const RiffChunk& chunk) {
    if (chunk.is("fmt ") && !format && chunk.body.size() >= kWavFmtFieldsSize) {
      format = read_format(chunk.body);
    } else if (chunk.is("data") && !data) {
      data = chunk.body;
    }
    return format && data ? RiffWalk::Stop : RiffWalk::Continue;
  });
  if (!format || !data) {
    return std::unexpected("audio file is not a valid WAV (missing fmt or data chunk)");
  }
  if (format->code != kFormatPcm || format->bits != 16 || format->rate != 16000 ||
      (format->channels != 1 && format->channels != 2)) {
    return std::unexpected(
        fmt::format("unsupported WAV format: {} channel(s), {} Hz, {}-bit (need 16-bit PCM at "
                    "16000 Hz)",
                    format->channels, format->rate, format->bits));
  }
  const std::size_t values = data->size() / 2;  // an odd trailing byte is dropped
  std::vector<float> samples;
  // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
  constexpr float kScale = 1.0f / 32768.0f;
  if (format->channels == 1) {
    samples.resize(values);
    for (std::size_t i = 0; i < values; ++i) samples[i] = sample_at(*data, i) * kScale;
  } else {
    samples.resize(values / 2);  // a frame cut short at the end is dropped
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The sum is made in int, so two full-scale samples, 32767 + 32767 = 65534, cannot overflow
      // 16 bits before being halved.
      const int sum = sample_at(*data, 2 * i) + sample_at(*data, 2 * i + 1);
      samples[i] = static_cast<float>(sum) * 0.5f * kScale;
    }
  }
  return samples;
}

}  // namespace vornek::audio
