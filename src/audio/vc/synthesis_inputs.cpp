/*
 * Checks the content's shape, settles one length n, then fills the four generator inputs to it,
 * turning the content from frame-major to channel-major on the way.
 */
#include "audio/vc/synthesis_inputs.hpp"

#include <algorithm>
#include <string>

namespace vornek::audio::vc {

std::expected<SynthesisInputs, VcError> synthesis_inputs(const HostTensor& blended,
                                           std::span<const float> f0,
                                           std::span<const std::uint32_t> coarse,
                                           std::uint32_t speaker_id) {
  if (blended.shape.size() != 3 || blended.shape[0] != 1) {
    return std::unexpected(VcError::tensor(tensor::TensorError::shape(
        "content features of rank " + std::to_string(blended.shape.size()) +
        ", expected [1, T, C]")));
  }
  const auto frames = static_cast<std::size_t>(blended.shape[1]);
  const auto width = static_cast<std::size_t>(blended.shape[2]);
  // With T = 50, 101 pitch values give n = 100 and drop the last value; 99 values give n = 99 and
  // use the last content frame once.
  const std::size_t n = std::min(2 * frames, f0.size());
  if (n == 0) return std::unexpected(VcError::conversion("no frames to synthesise"));

  SynthesisInputs inputs;
  const auto length = static_cast<std::int64_t>(n);
  inputs.content.shape = {1, static_cast<std::int64_t>(width), length};
  inputs.content.values.resize(width * n);
  for (std::size_t j = 0; j < n; ++j) {
    const float* frame = blended.values.data() + (j / 2) * width;
    // For n = 100, channel 2 at step 5 is read from content frame 2 and lands at index 205.
    for (std::size_t c = 0; c < width; ++c) inputs.content.values[c * n + j] = frame[c];
  }
  inputs.pitch.shape = {1, length};
  // Nothing here checks the length of coarse: it must hold at least n values.
  inputs.pitch.values.assign(coarse.begin(), coarse.begin() + static_cast<std::ptrdiff_t>(n));
  inputs.pitch_hz.shape = {1, length};
  inputs.pitch_hz.values.assign(f0.begin(), f0.begin() + static_cast<std::ptrdiff_t>(n));
  inputs.speaker.shape = {1};
  inputs.speaker.values = {static_cast<std::int64_t>(speaker_id)};
  return inputs;
}

}  // namespace vornek::audio::vc
