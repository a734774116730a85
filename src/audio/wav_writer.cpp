/*
 * Builds the whole file in one buffer, header first and samples after it. Since the number of
 * samples is known at the start, every size field is computed up front and nothing is patched
 * later. The small put helpers append in order, so the sequence of calls is the file layout.
 */
#include "audio/wav_writer.hpp"

#include <cmath>
#include <limits>

namespace vornek::audio {
namespace {

constexpr std::uint64_t kWavHeaderBytes = 44;

void wav_put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void wav_put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
}

// The array holds four characters and a closing NUL, which is not written.
void wav_put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

std::uint32_t wav_field_u32(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

std::int16_t wav_pcm16(float sample) {
  // NaN fails both comparisons below and would reach the integer cast, whose result is then
  // undefined.
  if (std::isnan(sample)) return 0;
  const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  // The conversion truncates toward zero: 0.5 gives 16383, -0.5 gives -16383.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

}  // namespace

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples,
                                           std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  std::vector<std::uint8_t> out;
  out.reserve(kWavHeaderBytes + data_bytes);
  wav_put_tag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field: 4 samples give 36 + 8 = 44 in a 52-byte
  // file.
  wav_put_u32(out, wav_field_u32(kWavHeaderBytes - 8 + data_bytes));
  wav_put_tag(out, "WAVE");
  wav_put_tag(out, "fmt ");
  wav_put_u32(out, 16);
  wav_put_u16(out, 1);
  wav_put_u16(out, channels);
  wav_put_u32(out, sample_rate);
  // Bytes per second, multiplied in 64 bits so that a large product is capped instead of wrapping.
  wav_put_u32(out, wav_field_u32(static_cast<std::uint64_t>(sample_rate) * channels * 2));
  wav_put_u16(out, static_cast<std::uint16_t>(channels * 2));
  wav_put_u16(out, 16);
  wav_put_tag(out, "data");
  wav_put_u32(out, wav_field_u32(data_bytes));
  for (float sample : samples) wav_put_u16(out, static_cast<std::uint16_t>(wav_pcm16(sample)));
  return out;
}

}  // namespace vornek::audio
