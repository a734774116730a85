#pragma once
// decode_wav: the samples of a WAV file as whisper.cpp takes them, mono floats at 16 kHz.
//
// The RIFF chunks are walked within the file's own size (a chunk size that claims more is cut at
// the end): the "fmt " chunk must describe 16-bit PCM (plain or in the extensible layout) at
// 16000 Hz with one or two channels, and the samples are those of the "data" chunk, each divided
// by 32768, the two channels of a stereo file averaged. Nothing is resampled: any other layout is
// refused with its figures rather than transcribed as noise. A canonical 44-byte-header file
// decodes exactly as reading everything after byte 44 would.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornek::audio {

//! The samples, or the reason the bytes are not a WAV file this reader takes (the text that
//! follows "transcription failed: "). An empty data chunk gives no samples, not an error.
std::expected<std::vector<float>, std::string> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace vornek::audio
