#pragma once
// What a conversion's result tells JavaScript about its WAV bytes: the sample rate and the
// duration from the header, read by walking chunk headers only. Bytes that do not describe a
// playable stream (too short, not RIFF/WAVE, no "fmt " or "data", zero channels, zero rate,
// fewer than 8 bits) give rate 0 and no duration; the bytes themselves go on unchanged.

#include <cstdint>
#include <optional>
#include <span>

namespace vornek::node::vc {

struct WavHeaderInfo {
  std::uint32_t sample_rate = 0;
  std::optional<double> duration_seconds;
  bool operator==(const WavHeaderInfo&) const = default;
};

WavHeaderInfo read_wav_header_info(std::span<const std::uint8_t> bytes);

}  // namespace vornek::node::vc
