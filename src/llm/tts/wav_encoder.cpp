#include "llm/tts/wav_encoder.hpp"

#include <cmath>
#include <limits>

namespace vornek::llm::tts {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

std::uint32_t saturated_u32(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

std::int16_t pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  // The conversion truncates toward zero: 0.5 gives 16383, -0.5 gives -16383.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                     std::uint16_t channels) {
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + data_bytes);
  put_tag(out, "RIFF");
  put_u32(out, saturated_u32(kHeaderBytes - 8 + data_bytes));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  put_u32(out, saturated_u32(static_cast<std::uint64_t>(sample_rate) * channels * 2));
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, saturated_u32(data_bytes));
  for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(pcm16(sample)));
  return out;
}

}  // namespace vornek::llm::tts
