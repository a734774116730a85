#pragma once
// The blocks of the diffusion transformer on libtorch: attention (fused self-attention and
// cross-attention), the rotary table and its half-split rotation, random Fourier features, the
// adaptive layer norm's six modulation chunks, the gated feed-forward and the layer norm with a
// learned scale and no shift. Each is built once from its weights and then only evaluated: the
// tensors it holds are never written, so one block may run on several threads at once.
//
// The forward functions that can fail with a text of their own return it as a value; the others
// let torch's exceptions through to the model's forward, which turns them into values.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tensor/error.hpp"
#include "tensor/torch/weight_map.hpp"

namespace vornek::audio::music::torch_side {

using tensor::torch_side::Weights;

//! "expected a rank-{want} tensor, got shape [..]"
tensor::TensorError dit_rank_error(at::IntArrayRef shape, std::int64_t want);

//! y = x·Wᵀ (+ b) over the last dimension of `x`, whatever its rank.
struct DitLinear {
  at::Tensor weight;  //!< [out, in]
  at::Tensor bias;    //!< [out], or undefined

  //! `{name}.weight` [out, in], and `{name}.bias` [out] when `with_bias`.
  static std::expected<DitLinear, tensor::TensorError> load(const Weights& weights,
                                                            std::string_view name, std::int64_t out,
                                                            std::int64_t in,
                                                            bool with_bias = false);
  at::Tensor operator()(const at::Tensor& x) const;
};

//! cos and sin of position × 10000^(−i / n), [max_positions, rope_dim / 2] each, in f32.
class RotaryTable {
 public:
  //! Refuses an odd `rope_dim`.
  static std::expected<RotaryTable, tensor::TensorError> build(std::int64_t max_positions,
                                                               std::int64_t rope_dim);
  const at::Tensor& cos() const noexcept { return cos_; }
  const at::Tensor& sin() const noexcept { return sin_; }

 private:
  at::Tensor cos_, sin_;
};

//! `x` [B, H, T, D] with channel pairs (i, i + rot/2) of its first rot = 2 × cos's width
//! channels turned by the first T rows of the table; the channels past rot pass unchanged.
//! Refuses rot > D; T past the table is torch's range error.
std::expected<at::Tensor, tensor::TensorError> apply_rotary(const at::Tensor& x,
                                                            const at::Tensor& cos,
                                                            const at::Tensor& sin);

//! Multi-head attention without a mask. The cross layout reads its keys and values from a
//! context of its own width, cut into heads of head_dim; query head h reads key/value head
//! ⌊h · kv_heads / num_heads⌋.
class Attention {
 public:
  Attention() = default;
  //! `to_qkv.weight` [3·dim, dim], `to_out.weight` [dim, dim].
  static std::expected<Attention, tensor::TensorError> new_self(std::int64_t dim,
                                                                std::int64_t num_heads,
                                                                std::int64_t head_dim, bool qk_norm,
                                                                const Weights& weights);
  //! `to_q.weight` [dim, dim], `to_kv.weight` [2·context_dim, context_dim], `to_out.weight`.
  static std::expected<Attention, tensor::TensorError> new_cross(
      std::int64_t dim, std::int64_t context_dim, std::int64_t num_heads, std::int64_t head_dim,
      bool qk_norm, const Weights& weights);

  //! `x` [B, T, dim] → [B, T, dim]. `context` [B, S, context_dim] is read by the cross layout
  //! only, which needs it; `rotary` turns queries and keys of the fused layout only.
  std::expected<at::Tensor, tensor::TensorError> forward(const at::Tensor& x,
                                                         const at::Tensor* context,
                                                         const RotaryTable* rotary) const;

 private:
  at::Tensor split_heads(const at::Tensor& y, std::int64_t heads) const;

  DitLinear to_qkv_, to_q_, to_kv_, to_out_;
  std::int64_t num_heads_ = 0;
  std::int64_t kv_heads_ = 0;
  std::int64_t head_dim_ = 0;
  double scale_ = 1.0;
  bool is_cross_ = false;
  bool qk_norm_ = false;
};

//! A scalar (or in_features of them) as cos and sin of 2π · x · Wᵀ.
class FourierFeatures {
 public:
  FourierFeatures() = default;
  //! `weight` [out_features / 2, in_features]; refuses an odd `out_features`.
  static std::expected<FourierFeatures, tensor::TensorError> load(std::int64_t in_features,
                                                                  std::int64_t out_features,
                                                                  const Weights& weights);
  //! [N, in_features] → [N, out_features]: the cosines, then the sines.
  at::Tensor forward(const at::Tensor& x) const;

 private:
  at::Tensor weight_;
};

//! The six modulation chunks a layer takes from the global conditioning vector.
class AdaLayerNorm {
 public:
  AdaLayerNorm() = default;
  //! `{name}.weight` [6·dim, dim].
  static std::expected<AdaLayerNorm, tensor::TensorError> load(std::int64_t dim,
                                                               std::string_view name,
                                                               const Weights& weights);
  //! `cond` [B, dim] → scale_self, shift_self, gate_self, scale_ff, shift_ff, gate_ff, each
  //! [B, 1, dim].
  std::array<at::Tensor, 6> forward(const at::Tensor& cond) const;

 private:
  DitLinear linear_;
  std::int64_t dim_ = 0;
};

//! x · (1 + scale) + shift, the [B, 1, dim] chunks broadcast over [B, T, dim].
at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale);

//! ff.2(a × SiLU(g)), a and g the halves of ff.0.proj(x).
class FeedForward {
 public:
  FeedForward() = default;
  //! `ff.0.proj.weight` [2·inner, dim], `ff.2.weight` [dim, inner].
  static std::expected<FeedForward, tensor::TensorError> load(std::int64_t dim, std::int64_t inner,
                                                              const Weights& weights);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  DitLinear proj_, out_;
};

//! Layer norm over the last dimension with a learned scale `gamma` [dim] and no shift.
class GammaLayerNorm {
 public:
  GammaLayerNorm() = default;
  static std::expected<GammaLayerNorm, tensor::TensorError> load(std::int64_t dim, double eps,
                                                                 const Weights& weights);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  at::Tensor gamma_;
  double eps_ = 0.0;
};

}  // namespace vornek::audio::music::torch_side
