#pragma once
// GeneratorConfig: the layout of the waveform generator (an NSF-HiFiGAN decoder: a harmonic
// excitation from the pitch drives transposed-convolution upsampling stages with multi-receptive-
// field residual blocks), and the list of the tensors a checkpoint holds for it. Plain C++: the
// generator itself lives in the libtorch library (vc_torch_api.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "audio/vc/generator_error.hpp"
#include "tensor/tensor_spec.hpp"

namespace vornek::audio::vc {

struct GeneratorConfig {
  std::vector<std::uint32_t> upsample_rates{10, 10, 2, 2};
  std::vector<std::uint32_t> upsample_kernel_sizes{16, 16, 4, 4};
  std::vector<std::uint32_t> resblock_kernel_sizes{3, 7, 11};
  std::vector<std::vector<std::uint32_t>> resblock_dilation_sizes{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
  std::uint32_t upsample_initial_channel = 512;
  std::uint32_t content_dim = 768;
  std::uint32_t speaker_count = 109;
  std::uint32_t pitch_bins = 256;
  std::uint32_t sample_rate = 40000;

  //! The product of the upsampling rates: output samples per content frame (400 by default).
  std::uint64_t samples_per_frame() const;
  //! The product of the rates after stage `stage`: the output samples one step of that stage
  //! spans (1 for the last), which sets the stride of the excitation's convolution there.
  std::uint64_t samples_after_stage(std::size_t stage) const;
};

//! Speaker vectors are this wide whatever the configuration.
inline constexpr std::uint32_t kSpeakerEmbeddingWidth = 256;
//! Channels of the harmonic source: the fundamental and 8 harmonics.
inline constexpr std::uint32_t kHarmonicSourceChannels = 9;

//! The configuration's own checks, in order; the first that fails is a Load error with its text
//! ("upsample_rates must be non-empty", …).
std::expected<void, GeneratorError> check_generator_config(const GeneratorConfig& config);

//! Every tensor the generator reads, under the generator's own names and in its build order
//! (emb_pitch, emb_g, conv_pre, m_source.l_linear, then per stage ups, noise_convs, cond and the
//! stage's residual blocks, then conv_post), with their shapes. For a configuration that passes
//! the check. The test and benchmark fixture writers fill a checkpoint from it.
std::vector<tensor::TensorSpec> generator_tensors(const GeneratorConfig& config);

}  // namespace vornek::audio::vc
