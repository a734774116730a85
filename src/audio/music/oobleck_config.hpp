#pragma once
// The configuration of the Oobleck autoencoder, its check, and the weights a configuration
// reads, by name and shape, in the order a load reads them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/tensor_spec.hpp"

#include "tensor/error.hpp"

namespace vornek::audio::music {

struct OobleckConfig {
  //! Channel count at each resolution level, level 0 nearest the waveform.
  std::vector<std::size_t> channels;
  //! Resampling factor between level i and level i + 1.
  std::vector<std::size_t> strides;
  //! Dilation of each residual unit inside every block, in order.
  std::vector<std::size_t> dilations;
  //! Channels of the latent sequence.
  std::size_t latent_dim = 0;
  //! Channels of the audio.
  std::size_t audio_channels = 0;

  //! The published checkpoints' autoencoder: stereo at 44 100 Hz, 512 samples per latent frame.
  static OobleckConfig default_config();

  //! The first broken rule, as a library error with its text: the level and stride counts, an
  //! empty dilation list, then a zero latent or audio channel count. Inline: the libtorch
  //! library checks configurations too and links none of the model layer.
  std::expected<void, tensor::TensorError> validate() const {
    auto refused = [](std::string text) {
      return std::unexpected(tensor::TensorError::library(std::move(text)));
    };
    if (channels.size() != strides.size() + 1) {
      return refused("OobleckConfig: channels.len() (" + std::to_string(channels.size()) +
                     ") must equal strides.len() (" + std::to_string(strides.size()) + ") + 1");
    }
    if (dilations.empty()) return refused("OobleckConfig: dilations must be non-empty");
    if (latent_dim == 0) return refused("OobleckConfig: latent_dim must be > 0");
    if (audio_channels == 0) return refused("OobleckConfig: audio_channels must be > 0");
    return {};
  }
};

//! One weight of the autoencoder: its component name and shape.

//! Every weight a load of `config` reads under `scope` (encoder first, then decoder), in the
//! order it reads them, so that the first one missing is the first one a load reports. Empty
//! when `config` does not validate.
std::vector<tensor::TensorSpec> oobleck_tensors(const OobleckConfig& config,
                                        std::string_view scope = "oobleck");

}  // namespace vornek::audio::music
