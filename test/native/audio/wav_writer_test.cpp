// The 16-bit PCM WAV writer, byte for byte: the 44-byte header with its sizes and rates, each
// sample's conversion (clamped, scaled by 32767, truncated toward zero), and a file the WAV
// reader takes back.

#include "audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/wav_reader.hpp"

namespace wav_writer_test {
namespace {

using vornek::audio::encode_wav_pcm16;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t wav_u32_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t wav_u16_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::int16_t wav_sample_at(const Bytes& bytes, std::size_t index) {
  return static_cast<std::int16_t>(wav_u16_at(bytes, 44 + 2 * index));
}

TEST(WavWriter, NoSamplesGiveTheHeaderAlone) {
  // Mono at 32000 Hz, written out by hand.
  const Bytes expected = {
      'R',  'I',  'F', 'F', 36,  0,   0,   0,    // chunk size: 36 + 0
      'W',  'A',  'V', 'E', 'f', 'm', 't', ' ',  //
      16,   0,    0,   0,                        // fmt chunk size
      1,    0,    1,   0,                        // PCM, 1 channel
      0x00, 0x7d, 0,   0,                        // 32000
      0x00, 0xfa, 0,   0,                        // byte rate 64000
      2,    0,    16,  0,                        // block align 2, 16 bits
      'd',  'a',  't', 'a', 0,   0,   0,   0,    // data size 0
  };
  EXPECT_EQ(encode_wav_pcm16({}, 32000, 1), expected);
}

TEST(WavWriter, HeaderStatesRateAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t byte_rate;
    std::uint16_t block_align;
  };
  const Case cases[] = {
      {32000, 1, 64000, 2},
      {44100, 2, 176400, 4},
      {16000, 1, 32000, 2},
      // A byte rate past 32 bits is written as the largest value, not wrapped to a small one.
      {std::numeric_limits<std::uint32_t>::max(), 2, std::numeric_limits<std::uint32_t>::max(), 4},
  };
  const std::vector<float> samples(6, 0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const Bytes wav = encode_wav_pcm16(samples, c.rate, c.channels);
    ASSERT_EQ(wav.size(), 44u + 12u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(wav_u32_at(wav, 4), 36u + 12u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(wav_u32_at(wav, 16), 16u);
    EXPECT_EQ(wav_u16_at(wav, 20), 1u);
    EXPECT_EQ(wav_u16_at(wav, 22), c.channels);
    EXPECT_EQ(wav_u32_at(wav, 24), c.rate);
    EXPECT_EQ(wav_u32_at(wav, 28), c.byte_rate);
    EXPECT_EQ(wav_u16_at(wav, 32), c.block_align);
    EXPECT_EQ(wav_u16_at(wav, 34), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(wav_u32_at(wav, 40), 12u);
  }
}

TEST(WavWriter, SamplesAreClampedScaledAndTruncated) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},  // toward zero, both signs
      {1.5f, 32767},
      {-2.0f, -32767},
      {std::nanf(""), 0},
      {kInf, 32767},
      {-kInf, -32767},
      {0.99999f, 32766},  // 32766.67: truncated, not rounded
      {0.0f, 0},
      {-0.0f, 0},
      {0.0001f, 3},
      {-0.0001f, -3},
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  std::vector<float> samples;
  for (const Case& c : cases) samples.push_back(c.in);
  // Two channels' worth, interleaved as given: the writer keeps the input order.
  const Bytes wav = encode_wav_pcm16(samples, 44100, 2);
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  EXPECT_EQ(wav_u32_at(wav, 4), 36 + 2 * samples.size());
  EXPECT_EQ(wav_u32_at(wav, 40), 2 * samples.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("input " + std::to_string(cases[i].in));
    EXPECT_EQ(wav_sample_at(wav, i), cases[i].out);
  }
}

TEST(WavWriter, TheWavReaderTakesTheFileBack) {
  const std::vector<float> samples = {0.5f, -1.0f, 0.0f, 0.25f};
  const Bytes wav = encode_wav_pcm16(samples, 16000, 1);
  auto decoded = vornek::audio::decode_wav(wav);
  ASSERT_TRUE(decoded) << decoded.error();
  const std::vector<float> expected = {16383.0f / 32768.0f, -32767.0f / 32768.0f, 0.0f,
                                       8191.0f / 32768.0f};
  EXPECT_EQ(*decoded, expected);
}

}  // namespace
}  // namespace wav_writer_test
