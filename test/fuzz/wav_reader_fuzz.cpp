// Reads arbitrary bytes as a WAV file: the walk over the RIFF chunks must stay inside the bytes
// whatever the chunk sizes claim, and an accepted file gives no more samples than its bytes can
// hold (two bytes each, four a stereo frame), each in [-1, 1). Anything else must fail with one of
// the reader's texts, never crash.

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/wav_reader.hpp"

namespace fuzz_wav_reader {

[[noreturn]] void broken() {
  __builtin_trap();
}

void run(const std::uint8_t* data, std::size_t size) {
  const auto samples = vornek::audio::decode_wav(std::span<const std::uint8_t>(data, size));
  if (!samples) {
    if (samples.error().empty()) broken();
    return;
  }
  if (size <= 44 && !samples->empty()) broken();
  if (samples->size() > (size - 44) / 2) broken();
  for (const float sample : *samples) {
    if (!(sample >= -1.0f && sample < 1.0f)) broken();
  }
}

}  // namespace fuzz_wav_reader

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_wav_reader::run(data, size);
  return 0;
}
