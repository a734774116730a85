#pragma once
// encode_wav_pcm16: generated audio as a complete WAV file, for speech synthesis and music alike:
// 16-bit PCM behind the canonical 44-byte header ("RIFF", "WAVE", a 16-byte "fmt " chunk of
// format 1, then "data"), everything little-endian.

#include <cstdint>
#include <span>
#include <vector>

namespace vornek::audio {

//! Each sample is clamped to [-1, 1], multiplied by 32767 and truncated toward zero, so -1 gives
//! -32767 and -32768 never occurs; NaN is silence. `samples` holds the channels interleaved and
//! is written as it comes; the header states `channels` as given. Header fields that do not fit
//! their 32 bits are written as 2^32 - 1, which readers take as "to the end of the file", where
//! a wrapped size would claim a short file.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples,
                                           std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace vornek::audio
