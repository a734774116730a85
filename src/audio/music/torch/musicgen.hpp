#pragma once
// MusicGen's code decoder inside the libtorch library: K token embeddings summed, sinusoidal
// positions, pre-norm layers of causal self-attention, attention to the text and a GELU
// feed-forward block, a final norm and one output head per codebook. No key/value cache: every
// call runs over the whole sequence.

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "audio/music/musicgen_config.hpp"
#include "audio/music/torch/weight_map.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music::torch_side {

//! (rows, width) f32: the cosines of p · fᵢ then their sines, fᵢ = 10000^(−i / (width/2 − 1))
//! for i < width/2, and one zero column when the width is odd.
at::Tensor sinusoidal_positions(std::int64_t rows, std::int64_t width, const at::Device& device);

//! (target, source) f32: −∞ where column c > row r + (source − target), else 0.
at::Tensor causal_mask(std::int64_t target, std::int64_t source, const at::Device& device);

struct MusicGenAttention {
  at::Tensor k_proj, v_proj, q_proj, out_proj;
  std::int64_t heads = 0;
  std::int64_t head_width = 0;
  //! 1 / √head_width, applied to the queries.
  double scaling = 1.0;

  //! `x` [B, T, H] attending to `source` [B, S, H] (x itself when undefined), with `mask`
  //! (T, S) added to the scores when defined. Failure: a rank other than 3; torch's errors
  //! are thrown.
  std::expected<at::Tensor, tensor::TensorError> forward(const at::Tensor& x,
                                                         const at::Tensor& source,
                                                         const at::Tensor& mask) const;
};

struct MusicGenLayerNorm {
  at::Tensor weight, bias;
};

struct MusicGenDecoderLayer {
  MusicGenAttention self_attn;
  MusicGenLayerNorm self_attn_layer_norm;
  MusicGenAttention encoder_attn;
  MusicGenLayerNorm encoder_attn_layer_norm;
  at::Tensor fc1, fc2;
  MusicGenLayerNorm final_layer_norm;
};

//! The decoder with its output heads. One caller at a time: the position table grows in place.
class MusicGenLm {
 public:
  //! Reads "model.decoder.…" then "lm_heads.{k}" under `scope` ("decoder"), in the checkpoint
  //! layout's order. Failure: a configuration that check_musicgen_config's decoder part
  //! refuses, then the first missing or misshapen tensor.
  static std::expected<MusicGenLm, tensor::TensorError> load(const Weights& scope,
                                                             const MusicGenDecoderConfig& config);

  //! `ids` (B, K, T) integer codes below vocab_size + 1; `encoder_states` (B, S, H); `past` the
  //! positions before these (0 without a cache). The final norm's output, (B, T, H). Failure:
  //! an `ids` rank other than 3 or another K; torch's errors are thrown.
  std::expected<at::Tensor, tensor::TensorError> hidden_states(const at::Tensor& ids,
                                                               const at::Tensor& encoder_states,
                                                               std::int64_t past = 0);

  //! hidden_states through the K heads: K tensors (B, T, vocab_size), in codebook order.
  std::expected<std::vector<at::Tensor>, tensor::TensorError> forward(
      const at::Tensor& ids, const at::Tensor& encoder_states, std::int64_t past = 0);

  //! The heads at the last position only: K tensors (B, vocab_size), as forward's last row.
  std::expected<std::vector<at::Tensor>, tensor::TensorError> last_logits(
      const at::Tensor& ids, const at::Tensor& encoder_states);

  std::int64_t position_rows() const { return positions_.size(0); }
  const MusicGenDecoderConfig& config() const noexcept { return config_; }

 private:
  MusicGenDecoderConfig config_;
  std::vector<at::Tensor> embed_tokens_;
  at::Tensor positions_;
  std::vector<MusicGenDecoderLayer> layers_;
  MusicGenLayerNorm layer_norm_;
  std::vector<at::Tensor> lm_heads_;
  double embed_scale_ = 1.0;
};

}  // namespace vornek::audio::music::torch_side
