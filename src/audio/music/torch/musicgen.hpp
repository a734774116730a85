#pragma once
// MusicGen's code decoder inside the libtorch library: K token embeddings summed, sinusoidal
// positions, pre-norm layers of causal self-attention, attention to the text and a GELU
// feed-forward block, a final norm and one output head per codebook. A pass runs over a whole
// sequence, or one position at a time against a key/value cache (MusicGenCache).

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "audio/music/musicgen_config.hpp"
#include "tensor/error.hpp"
#include "tensor/torch/layer_norm.hpp"
#include "tensor/torch/weight_map.hpp"

namespace vornek::audio::music::torch_side {

using tensor::torch_side::Weights;

//! (rows, width) f32: the cosines of p · fᵢ then their sines, fᵢ = 10000^(−i / (width/2 − 1))
//! for i < width/2, and one zero column when the width is odd.
at::Tensor sinusoidal_positions(std::int64_t rows, std::int64_t width, const at::Device& device);

//! (target, source) f32: −∞ where column c > row r + (source − target), else 0.
at::Tensor causal_mask(std::int64_t target, std::int64_t source, const at::Device& device);

//! An attention's keys and values, each [B, heads, S, head_width].
struct MusicGenKeyValues {
  at::Tensor keys, values;
};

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

  //! `source` [B, S, H] projected to keys and values and split into heads, contiguous.
  MusicGenKeyValues keys_values(const at::Tensor& source) const;

  //! `x` [B, T, H] attending to `kv`, with `mask` added to the scores [B, heads, T, S] when
  //! defined (broadcast): [B, T, H] after the output projection. Ranks are the caller's to check.
  at::Tensor attend(const at::Tensor& x, const MusicGenKeyValues& kv, const at::Tensor& mask) const;
};

using MusicGenLayerNorm = tensor::torch_side::LayerNormWeights;

struct MusicGenDecoderLayer {
  MusicGenAttention self_attn;
  MusicGenLayerNorm self_attn_layer_norm;
  MusicGenAttention encoder_attn;
  MusicGenLayerNorm encoder_attn_layer_norm;
  at::Tensor fc1, fc2;
  MusicGenLayerNorm final_layer_norm;
};

//! One generation's attention state for a batch of B rows: per layer the self-attention keys
//! and values of the positions fed so far, in storage for `capacity` positions written in place,
//! and the keys and values of the rows' texts, computed once.
class MusicGenCache {
 public:
  std::int64_t batch() const noexcept { return batch_; }

 private:
  friend class MusicGenLm;
  //! Storage for at least `positions`, what is held copied over.
  void reserve(std::int64_t positions);

  std::vector<MusicGenKeyValues> self_;
  std::vector<MusicGenKeyValues> text_;
  //! [B, 1, 1, S]: −∞ at the columns past a row's own text, 0 elsewhere; undefined when every
  //! text has S positions.
  at::Tensor text_mask_;
  std::int64_t batch_ = 0;
  //! Positions fed so far.
  std::int64_t length_ = 0;
  //! Positions the storage holds before it must grow.
  std::int64_t capacity_ = 0;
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

  //! A cache for one batch row per text (each [1, S, H], any S), holding storage for
  //! `capacity` positions (at least 1). Failure: a text of a rank or width other than [1, S, H]
  //! or of no position, or no text; torch's errors are thrown.
  std::expected<MusicGenCache, tensor::TensorError> start_cache(std::span<const at::Tensor> texts,
                                                                std::int64_t capacity) const;

  //! Feeds `ids` (B, K, 1) at position cache.length(), one row per text of the cache, and
  //! answers the K heads' logits there, each (B, vocab_size); the cache then holds that
  //! position too, its storage doubled first when full. Failure: ids of another shape; torch's
  //! errors are thrown.
  std::expected<std::vector<at::Tensor>, tensor::TensorError> step_logits(const at::Tensor& ids,
                                                                          MusicGenCache& cache);

  std::int64_t position_rows() const { return positions_.size(0); }
  const MusicGenDecoderConfig& config() const noexcept { return config_; }

 private:
  //! The summed code embeddings, scaled, plus the positions past … past + T − 1 (the table
  //! grown first when short). Failure: ids of a rank other than 3 or another K.
  std::expected<at::Tensor, tensor::TensorError> embedded(const at::Tensor& ids, std::int64_t past);
  std::vector<at::Tensor> heads_of(const at::Tensor& hidden) const;

  MusicGenDecoderConfig config_;
  std::vector<at::Tensor> embed_tokens_;
  at::Tensor positions_;
  std::vector<MusicGenDecoderLayer> layers_;
  MusicGenLayerNorm layer_norm_;
  std::vector<at::Tensor> lm_heads_;
  double embed_scale_ = 1.0;
};

}  // namespace vornek::audio::music::torch_side
