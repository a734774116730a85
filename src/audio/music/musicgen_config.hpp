#pragma once
// The configurations of the MusicGen and AudioGen models (the T5 text encoder, the EnCodec audio
// codec, the code decoder), fixed in the program per back-end and variant, and the tensors a
// checkpoint must hold for them. Plain values: the libtorch library reads the fields, the
// back-ends, the checkpoint fixtures and the preset checks use them without the tensor library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "audio/music/t5_config.hpp"
#include "tensor/tensor_spec.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

//! The published MusicGen sizes.
enum class MusicGenVariant : std::uint8_t { Small = 0, Medium = 1, Large = 2 };

//! EnCodec as the published MusicGen/AudioGen checkpoints configure it (one channel,
//! weight-normalised non-causal convolutions, replicate padding, no shortcut).
struct EncodecConfig {
  std::uint32_t sampling_rate = 32000;
  //! The decoder's upsampling ratios, first applied first; their product is the hop.
  std::vector<std::int64_t> upsampling_ratios{8, 5, 4, 4};
  //! Carried from the published configuration; the decode reads all codebooks it is given.
  std::vector<double> target_bandwidths{2.2};
  std::int64_t audio_channels = 1;
  std::int64_t hidden_size = 128;
  std::int64_t num_filters = 64;
  std::int64_t num_residual_layers = 1;
  std::int64_t kernel_size = 7;
  std::int64_t last_kernel_size = 7;
  std::int64_t residual_kernel_size = 3;
  std::int64_t dilation_growth_rate = 2;
  std::int64_t compress = 2;
  std::int64_t num_lstm_layers = 2;
  //! Carried from the published configuration; the non-causal padding reads none of it.
  double trim_right_ratio = 1.0;
  std::int64_t codebook_size = 2048;
  std::int64_t codebook_dim = 128;
  //! Codebooks the quantiser decodes: the decoder's num_codebooks.
  std::int64_t num_codebooks = 4;

  //! Samples per code frame: the product of the upsampling ratios.
  std::int64_t hop_length() const;
};

//! One convolution of the codec, as the checkpoint stores it: weight-normalised, its weight
//! [out, in, kernel] ([in, out, kernel] when transposed) kept as a direction and a gain per
//! filter of the first axis.
struct EncodecConv {
  std::int64_t in = 0, out = 0, kernel = 0;
  std::int64_t stride = 1, dilation = 1;
  bool transposed = false;
};

//! One module of the codec's encoder or decoder stack, at its index in the checkpoint's
//! "layers" list: the activations between the others take indices too and hold no tensor.
struct EncodecLayer {
  enum class Kind : std::uint8_t { Conv, TransposedConv, Residual, Lstm, Elu };
  Kind kind = Kind::Elu;
  std::int64_t index = 0;
  //! Conv and TransposedConv: the convolution; Residual: its dilated convolution to the
  //! narrower width ("block.1").
  EncodecConv conv;
  //! Residual: the 1-wide convolution back to the block's width ("block.3").
  EncodecConv back;
  //! Lstm: the width of its input, hidden state and output, and its depth.
  std::int64_t lstm_width = 0;
  std::int64_t lstm_layers = 0;
};

//! The decoder's stack from the quantised codes to the waveform, and the encoder's from the
//! waveform to the codes' width, both as the published codec builds them from `config`.
std::vector<EncodecLayer> encodec_decoder_layers(const EncodecConfig& config);
std::vector<EncodecLayer> encodec_encoder_layers(const EncodecConfig& config);

struct MusicGenDecoderConfig {
  std::int64_t hidden_size = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t ffn_dim = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t vocab_size = 2048;
  std::int64_t max_position_embeddings = 2048;
  std::int64_t num_codebooks = 4;
  //! Carried; no operation reads it.
  std::int64_t pad_token_id = 2048;
  std::int64_t decoder_start_token_id = 2048;
  bool scale_embedding = false;
};

struct MusicGenConfig {
  T5Config text_encoder;
  EncodecConfig audio_codec;
  MusicGenDecoderConfig decoder;

  //! T5-base, the 32 kHz codec and the variant's decoder.
  static MusicGenConfig musicgen(MusicGenVariant variant);
  //! T5-base, the 16 kHz codec (hop 320) and the 1536-wide decoder.
  static MusicGenConfig audiogen();
};

//! What the model's builder refuses before reading any weight: zero heads, a hidden size the
//! heads do not cut evenly, zero codebooks, a start token past 32 bits or past the embedding
//! tables, a size that is not positive, a codec whose codebooks differ from the decoder's or
//! whose code width is not its hidden size (the quantiser has no projection).
std::expected<void, tensor::TensorError> check_musicgen_config(const MusicGenConfig& config);

//! Every tensor the model of `config` reads, with its shape, in the order it reads them, under
//! the checkpoint's names ("text_encoder.shared.weight", "audio_encoder.decoder.…",
//! "decoder.model.decoder.embed_tokens.0.weight", …, "enc_to_dec_proj.bias").
//! The codec's encoder and quantiser are listed and loaded although only the decode runs, so
//! that a checkpoint missing any of the codec's weights is refused. Empty when `config` fails
//! check_musicgen_config.
std::vector<tensor::TensorSpec> musicgen_tensors(const MusicGenConfig& config);

//! The decoder's part of check_musicgen_config: positive sizes, heads that cut the hidden size
//! evenly, a vocabulary and a start token inside 32 bits, the start token inside the embedding
//! tables.
std::expected<void, tensor::TensorError> check_musicgen_decoder_config(
    const MusicGenDecoderConfig& config);

//! The codec's part of check_musicgen_config: positive sizes and kernels, 1 to 30 upsampling
//! ratios, residual dilations inside 31 bits, at least one channel left in the narrowest residual
//! block, codes as wide as the decoder's input.
std::expected<void, tensor::TensorError> check_encodec_config(const EncodecConfig& config);

//! The codec's tensors alone, relative to its scope ("encoder.layers.0.conv.weight_g", …,
//! "quantizer.layers.3.codebook.embed").
std::vector<tensor::TensorSpec> encodec_tensors(const EncodecConfig& config);

}  // namespace vornek::audio::music
