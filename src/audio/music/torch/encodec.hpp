#pragma once
// The EnCodec codec inside the libtorch library, as MusicGen and AudioGen use it: the residual
// quantiser's codebooks and the convolutional decoder from summed code vectors to the waveform.
// The encoder's weights are loaded and checked with the rest but never run: generation only
// decodes.

#include <ATen/ATen.h>

#include <expected>
#include <vector>

#include "audio/music/musicgen_config.hpp"
#include "tensor/error.hpp"
#include "tensor/torch/weight_map.hpp"

namespace vornek::audio::music::torch_side {

using tensor::torch_side::Weights;

//! A convolution with its weight-normalised weight folded into a plain one at load.
struct EncodecConvWeights {
  EncodecConv shape;
  at::Tensor weight, bias;
};

//! One module of the decoder stack; the fields its kind uses are defined.
struct EncodecStep {
  EncodecLayer::Kind kind = EncodecLayer::Kind::Elu;
  EncodecConvWeights conv;
  EncodecConvWeights back;
  //! The LSTM's weights in the order the library's LSTM takes them: per layer w_ih, w_hh, b_ih,
  //! b_hh.
  std::vector<at::Tensor> lstm;
  std::int64_t lstm_layers = 0;
};

class EncodecCodec {
 public:
  //! Reads the encoder's, then the decoder's, then the quantiser's weights under `scope`
  //! ("audio_encoder"). Failure: a configuration that check_encodec_config refuses, then the
  //! first missing or misshapen tensor.
  static std::expected<EncodecCodec, tensor::TensorError> load(const Weights& scope,
                                                               const EncodecConfig& config);

  //! `codes` [B, K, frames] (an integer tensor, each code below codebook_size) → audio
  //! [B, audio_channels, frames × hop] in f32. Throws torch's errors.
  at::Tensor decode(const at::Tensor& codes) const;

  const EncodecConfig& config() const noexcept { return config_; }

 private:
  EncodecConfig config_;
  //! [codebook_size, codebook_dim] per codebook, in f32.
  std::vector<at::Tensor> codebooks_;
  std::vector<EncodecStep> decoder_;
  //! The encoder's tensors as the checkpoint holds them: checked, kept, not run.
  std::vector<at::Tensor> encoder_;
};

//! The plain weight of a weight-normalised one: `direction` · `gain` / ‖direction‖, the norm
//! taken over every axis but the first (the output filters of a convolution, the input
//! channels of a transposed one, as the checkpoint stores them), `gain` [first, 1, 1].
at::Tensor encodec_weight_norm(const at::Tensor& gain, const at::Tensor& direction);

//! The non-causal convolution of the codec: the input padded by repeating its edge samples so
//! that a stride-1 convolution keeps the length and a strided one gives ceil(length / stride)
//! frames. `x` [B, in, T].
at::Tensor encodec_conv(const at::Tensor& x, const EncodecConvWeights& conv);

//! The transposed convolution of the codec, its output trimmed back to length × stride.
at::Tensor encodec_conv_transposed(const at::Tensor& x, const EncodecConvWeights& conv);

}  // namespace vornek::audio::music::torch_side
