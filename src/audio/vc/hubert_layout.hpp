#pragma once
// The fixed topology of HuBERT-base as the content-feature checkpoint stores it: a convolutional
// front end over the raw 16 kHz waveform (one frame per 320 samples), a projection to the model
// width, a grouped positional convolution and twelve pre-norm transformer layers. Plain C++:
// the network itself lives in the libtorch library (vc_torch_api.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensor/tensor_spec.hpp"

namespace vornek::audio::vc {

struct HubertConvLayer {
  std::int64_t kernel;
  std::int64_t stride;
};

//! The front end's convolutions, in order; none has padding or bias.
inline constexpr std::array<HubertConvLayer, 7> kHubertFrontEnd{
    {{10, 5}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {2, 2}, {2, 2}}};
inline constexpr std::int64_t kHubertFrontEndWidth = 512;
//! Groups of the one normalization of the front end (after layer 0): not one per channel.
inline constexpr std::int64_t kHubertFrontEndNormGroups = 32;
inline constexpr std::int64_t kHubertWidth = 768;
inline constexpr std::int64_t kHubertFeedForwardWidth = 3072;
inline constexpr std::int64_t kHubertLayerCount = 12;
inline constexpr std::int64_t kHubertHeadCount = 12;
inline constexpr std::int64_t kHubertHeadWidth = 64;
inline constexpr std::int64_t kHubertPositionalKernel = 128;
inline constexpr std::int64_t kHubertPositionalGroups = 16;
inline constexpr double kHubertNormEpsilon = 1e-5;

//! The front end's total stride, and the receptive field of its first frame.
inline constexpr std::size_t kHubertFrameHop = 320;
inline constexpr std::size_t kHubertFirstFrameSamples = 400;

//! ⌊(n − 400) / 320⌋ + 1 frames for n ≥ 400 samples, none below.
constexpr std::size_t hubert_frame_count(std::size_t samples) {
  return samples < kHubertFirstFrameSamples
             ? 0
             : (samples - kHubertFirstFrameSamples) / kHubertFrameHop + 1;
}

//! Every tensor the network reads from the checkpoint's "model" entry, in build order, with its
//! shape; `encoder.pos_conv.0.weight_g` as (1, 1, 128) (checkpoints may also hold it as (128)).
//! The test and benchmark fixture writers fill a checkpoint from it.
std::vector<tensor::TensorSpec> hubert_tensors();

}  // namespace vornek::audio::vc
