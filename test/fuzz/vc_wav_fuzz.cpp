// Reads arbitrary bytes as the source of a voice conversion: the chunk walk must stay inside the
// bytes whatever the chunk sizes claim, an accepted file gives no more frames than its data can
// hold (two bytes per channel each, behind 44 bytes of headers), each mixed sample within
// [-32768/32767, 1], and writing the samples back gives a file that reads again with the same
// count and rate. Anything else must fail with one of the reader's texts, never crash.

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/vc/vc_wav.hpp"

namespace fuzz_vc_wav {

[[noreturn]] void broken() {
  __builtin_trap();
}

void run(const std::uint8_t* data, std::size_t size) {
  const auto decoded =
      vornek::audio::vc::decode_wav_mono(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().empty()) broken();
    return;
  }
  if (size < 44 || decoded->samples.size() > (size - 44) / 2) broken();
  constexpr float kLowest = -32768.0f / 32767.0f - 1e-6f;
  for (const float sample : decoded->samples) {
    if (!(sample >= kLowest && sample <= 1.0f + 1e-6f)) broken();
  }
  const auto file = vornek::audio::vc::encode_wav_mono16(decoded->samples, decoded->sample_rate_hz);
  const auto again = vornek::audio::vc::decode_wav_mono(file);
  if (!again || again->samples.size() != decoded->samples.size() ||
      again->sample_rate_hz != decoded->sample_rate_hz) {
    broken();
  }
}

}  // namespace fuzz_vc_wav

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_vc_wav::run(data, size);
  return 0;
}
