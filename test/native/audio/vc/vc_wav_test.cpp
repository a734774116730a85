// The voice-conversion WAV codec: which files the reader refuses and with which text, how it walks
// odd and oversized chunks, how channels mix to mono, and the mono 16-bit writer's header and
// samples.

#include "audio/vc/vc_wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../wav_bytes.hpp"

namespace vc_wav_test {
namespace {

using vornek::audio::vc::decode_wav_mono;
using vornek::audio::vc::encode_wav_mono16;
using Bytes = std::vector<std::uint8_t>;

using vornek::audio::testing::fmt_body;
using vornek::audio::testing::put_u16;
using vornek::audio::testing::put_u32;

// The declared size is separate from the body so that a test can lie about it. Only the four
// letters of the id are written, not its terminator, and no pad byte follows an odd body; the
// caller adds that itself.
void put_chunk(Bytes& out, const char (&id)[5], const Bytes& body, std::uint32_t declared) {
  out.insert(out.end(), id, id + 4);
  put_u32(out, declared);
  out.insert(out.end(), body.begin(), body.end());
}

void put_chunk(Bytes& out, const char (&id)[5], const Bytes& body) {
  put_chunk(out, id, body, static_cast<std::uint32_t>(body.size()));
}

// The cast keeps the two's complement bits, so -1 is stored as FF FF.
Bytes pcm(std::initializer_list<std::int16_t> values) {
  Bytes body;
  for (const std::int16_t value : values) put_u16(body, static_cast<std::uint16_t>(value));
  return body;
}

Bytes riff_wave() {
  Bytes out{'R', 'I', 'F', 'F'};
  put_u32(out, 0);  // the reader never reads the RIFF size
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  return out;
}

// The headers take 12 + 24 + 8 = 44 bytes, just the least size that the reader accepts, so even
// empty data passes the length check.
Bytes mono_file(const Bytes& data, std::uint32_t rate = 16000) {
  Bytes out = riff_wave();
  put_chunk(out, "fmt ", fmt_body(1, 1, rate, 16));
  put_chunk(out, "data", data);
  return out;
}

TEST(VcWavDecode, RefusesEachFaultWithItsText) {
  // One sample makes 46 bytes, enough to get past the length check and reach the signature check.
  // Byte 8 is the first letter of "WAVE".
  Bytes not_wave = mono_file(pcm({0}));
  not_wave[8] = 'X';
  Bytes not_riff = mono_file(pcm({0}));
  not_riff[0] = 'r';
  Bytes short_fmt = riff_wave();
  put_chunk(short_fmt, "fmt ", Bytes(14, 0));
  // A valid pair after the short "fmt " does not rescue the file.
  put_chunk(short_fmt, "fmt ", fmt_body(1, 1, 16000, 16));
  put_chunk(short_fmt, "data", pcm({1, 2}));
  Bytes no_fmt = riff_wave();
  // 28 bytes of data bring the file to 48. A shorter body could fall under 44 bytes and be refused
  // for its size instead of for the missing "fmt ".
  put_chunk(no_fmt, "data", Bytes(28, 0));
  Bytes no_data = riff_wave();
  put_chunk(no_data, "fmt ", fmt_body(1, 1, 16000, 16));
  // Without this chunk the file would have 36 bytes and be refused as too small before the missing
  // "data" is noticed.
  put_chunk(no_data, "LIST", Bytes(4, 0));
  Bytes float_file = riff_wave();
  put_chunk(float_file, "fmt ", fmt_body(3, 1, 16000, 32));
  put_chunk(float_file, "data", Bytes(4, 0));
  Bytes pcm24 = riff_wave();
  put_chunk(pcm24, "fmt ", fmt_body(1, 1, 16000, 24));
  put_chunk(pcm24, "data", Bytes(6, 0));
  Bytes no_channels = riff_wave();
  // Zero channels make the frame stride 0, so this must be refused before the data length is
  // divided by the stride.
  put_chunk(no_channels, "fmt ", fmt_body(1, 0, 16000, 16));
  put_chunk(no_channels, "data", Bytes(4, 0));
  Bytes stereo_odd = riff_wave();
  put_chunk(stereo_odd, "fmt ", fmt_body(1, 2, 16000, 16));
  // A stereo 16-bit frame takes 4 bytes, and 9 leaves a remainder of 1. The length is refused, not
  // rounded down to two frames.
  put_chunk(stereo_odd, "data", Bytes(9, 0));

  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"43 bytes", Bytes(43, 0), "input WAV too small (need at least 44-byte header)"},
      {"not WAVE", not_wave, "input is not a RIFF/WAVE file"},
      {"not RIFF", not_riff, "input is not a RIFF/WAVE file"},
      {"fmt of 14", short_fmt, "WAV fmt chunk shorter than 16 bytes"},
      {"no fmt", no_fmt, "WAV missing fmt chunk"},
      {"no data", no_data, "WAV missing data chunk"},
      {"float", float_file, "WAV audio_format = 3; only PCM (1) is supported"},
      {"24-bit", pcm24, "WAV bits_per_sample = 24; only 16-bit PCM is supported"},
      {"zero channels", no_channels, "WAV has zero channels"},
      {"stereo odd byte", stereo_odd, "WAV data length 9 not a multiple of frame stride 4"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_wav_mono(c.bytes);
    // Stops here when a file is accepted by mistake, since there is then no error text to compare.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(VcWavDecode, FortyFourBytesWithAnEmptyDataChunkGiveNoSamples) {
  const Bytes file = mono_file({}, 22050);
  ASSERT_EQ(file.size(), 44u);
  const auto decoded = decode_wav_mono(file);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->samples.empty());
  EXPECT_EQ(decoded->sample_rate_hz, 22050u);
}

TEST(VcWavDecode, WalksChunksAsWritersLeaveThem) {
  // A streaming writer's "data" of the largest size: read to the end of the file.
  Bytes streaming = riff_wave();
  put_chunk(streaming, "fmt ", fmt_body(1, 1, 44100, 16));
  // The chunk declares 4294967295 bytes but 6 follow. The reader has to cut the size to what is
  // left, giving three samples.
  put_chunk(streaming, "data", pcm({100, 200, 300}), std::numeric_limits<std::uint32_t>::max());
  // An odd-sized chunk before "fmt " is followed by its pad byte.
  Bytes odd_first = riff_wave();
  put_chunk(odd_first, "junk", Bytes{1, 2, 3});
  // put_chunk adds no padding, so the fourth byte is put in by hand. A reader that did not skip it
  // would look for the next id one byte too early.
  odd_first.push_back(0);
  put_chunk(odd_first, "fmt ", fmt_body(1, 1, 44100, 16));
  put_chunk(odd_first, "data", pcm({100, 200, 300}));
  // "data" first; the walk stops at "fmt ", so the bytes after it are never taken as a chunk.
  Bytes data_first = riff_wave();
  put_chunk(data_first, "data", pcm({100, 200, 300}));
  put_chunk(data_first, "fmt ", fmt_body(1, 1, 44100, 16));
  put_chunk(data_first, "data", pcm({7}));
  // A later "data" replaces an earlier one.
  Bytes two_data = riff_wave();
  // Two samples here against three in the later chunk, so taking the wrong one shows in the count
  // as well as in the values.
  put_chunk(two_data, "data", pcm({7, 7}));
  put_chunk(two_data, "LIST", Bytes(2, 0));
  put_chunk(two_data, "data", pcm({100, 200, 300}));
  // "fmt " has to come last here: the walk ends at it once "data" is known, and the second "data"
  // would not be reached otherwise.
  put_chunk(two_data, "fmt ", fmt_body(1, 1, 44100, 16));

  const std::vector<float> expected{100.0f / 32767.0f, 200.0f / 32767.0f, 300.0f / 32767.0f};
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"streaming size", streaming},
               {"odd chunk first", odd_first},
               {"data first", data_first},
               {"second data", two_data}};
  for (const auto& c : cases) {
    const auto decoded = decode_wav_mono(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->sample_rate_hz, 44100u) << c.name;
    // Must stop on a mismatch, since the loop below indexes the samples by the expected count.
    ASSERT_EQ(decoded->samples.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_FLOAT_EQ(decoded->samples[i], expected[i]) << c.name << " sample " << i;
    }
  }
}

// Each frame becomes the mean of its channels divided by 32767, so a full-scale positive sample is
// exactly 1.
TEST(VcWavDecode, MixesChannelsAndScalesBy32767) {
  Bytes stereo = riff_wave();
  put_chunk(stereo, "fmt ", fmt_body(1, 2, 48000, 16));
  // Four frames of left and right: opposite values cancel to 0, equal maxima give 1, equal minima
  // give -32768/32767, and 1000 with 3000 gives 2000.
  put_chunk(stereo, "data", pcm({32767, -32767, 32767, 32767, -32768, -32768, 1000, 3000}));
  const auto mixed = decode_wav_mono(stereo);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  ASSERT_EQ(mixed->samples.size(), 4u);
  EXPECT_EQ(mixed->samples[0], 0.0f);
  EXPECT_EQ(mixed->samples[1], 1.0f);
  // The lowest 16-bit value lies one step beyond -32767, so it decodes to about -1.00003; the
  // reader does not clamp it.
  EXPECT_LT(mixed->samples[2], -1.0f);
  EXPECT_FLOAT_EQ(mixed->samples[3], 2000.0f / 32767.0f);

  Bytes three = riff_wave();
  put_chunk(three, "fmt ", fmt_body(1, 3, 8000, 16));
  // One frame of three channels: (300 + 600 + 900) / 3 = 600.
  put_chunk(three, "data", pcm({300, 600, 900}));
  const auto mixed3 = decode_wav_mono(three);
  ASSERT_TRUE(mixed3.has_value()) << mixed3.error();
  ASSERT_EQ(mixed3->samples.size(), 1u);
  EXPECT_FLOAT_EQ(mixed3->samples[0], 600.0f / 32767.0f);

  const auto mono = decode_wav_mono(mono_file(pcm({32767, -32768, 0})));
  ASSERT_TRUE(mono.has_value()) << mono.error();
  // The vectors are compared exactly, so the expected value is formed by multiplying with the
  // reciprocal; a direct division could differ in the last bit.
  EXPECT_EQ(mono->samples, (std::vector<float>{1.0f, -32768.0f * (1.0f / 32767.0f), 0.0f}));
}

// Samples are clamped to -1..1, scaled by 32767 and truncated toward zero, with NaN written as 0.
// For 0.5 that is 16383.5, stored as 16383, and -0.5 mirrors it.
TEST(VcWavEncode, WritesMonoPcm16ThatTheReaderTakesBack) {
  const std::vector<float> samples{1.5f, -1.5f, 0.5f, std::nanf(""), -0.5f};
  const Bytes file = encode_wav_mono16(samples, 40000);
  Bytes header = riff_wave();
  // The helper leaves the RIFF size at 0, but the writer must fill it in: the 36 header bytes
  // after this field plus 10 of data. The sum fits the lowest byte.
  header[4] = 36 + 10;
  put_chunk(header, "fmt ", fmt_body(1, 1, 40000, 16));
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  put_u32(header, 10);
  ASSERT_EQ(file.size(), 44u + 10u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), header);
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), pcm({32767, -32767, 16383, 0, -16383}));
  // 40000 frames of 2 bytes. The value needs a third byte, since 80000 is above 65535.
  EXPECT_EQ(file[28] | file[29] << 8 | file[30] << 16, 80000);  // byte rate

  const auto decoded = decode_wav_mono(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->sample_rate_hz, 40000u);
  EXPECT_EQ(decoded->samples.size(), samples.size());
  // The input was 1.5; it comes back as 1 because the writer clamped it to 32767, which the reader
  // divides by 32767.
  EXPECT_EQ(decoded->samples[0], 1.0f);
}

}  // namespace
}  // namespace vc_wav_test
