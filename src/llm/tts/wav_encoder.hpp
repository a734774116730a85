#pragma once
// The WAV form of synthesized speech: 16-bit PCM behind the canonical 44-byte header ("RIFF",
// "WAVE", a 16-byte "fmt " chunk of format 1, then "data"), everything little-endian.

#include <cstdint>
#include <span>
#include <vector>

namespace vornek::llm::tts {

//! Each sample is clamped to [-1, 1], multiplied by 32767 and truncated toward zero (NaN is
//! silence). `samples` holds the channels interleaved; the header states `channels` as given.
//! Sizes that do not fit the header's 32-bit fields are written as 2^32 - 1.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                     std::uint16_t channels);

}  // namespace vornek::llm::tts
