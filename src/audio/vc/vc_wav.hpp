#pragma once
// The WAV codec of voice conversion: the source arrives as a WAV file of 16-bit PCM in any
// channel count and rate, and the converted voice leaves as mono 16-bit PCM.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornek::audio::vc {

//! One sample per frame, the channels averaged; each 16-bit value is divided by 32767, so
//! -32768 lands just below -1. The rate is the file's, as written.
struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate_hz = 0;
};

//! The audio of a 16-bit PCM file, or the reason it is refused: the text that follows
//! "voice conversion failed: ". Data cut short by the end of the file is read as far as it goes.
std::expected<MonoAudio, std::string> decode_wav_mono(std::span<const std::uint8_t> bytes);

//! A complete mono 16-bit PCM file of `samples` at `sample_rate_hz`.
std::vector<std::uint8_t> encode_wav_mono16(std::span<const float> samples,
                                            std::uint32_t sample_rate_hz);

}  // namespace vornek::audio::vc
