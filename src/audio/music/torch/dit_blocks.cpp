/*
 * The layers the diffusion transformer is made of: linear maps, rotary positions, attention,
 * Fourier features, modulation, the gated feed-forward and a norm without bias. Each is loaded
 * from a weight scope with its expected shapes, or computed in the case of the rotary table, and
 * afterwards only read. Attention ties most of them together: it projects, splits into heads,
 * turns queries and keys by the table, and merges the heads again. Sizes are checked at load,
 * ranks when a tensor arrives.
 */
#include "audio/music/torch/dit_blocks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <vector>

#include "audio/music/dit_config.hpp"
#include "common/try.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

using tensor::TensorError;
using tensor::torch_side::project;
using tensor::torch_side::torch_guarded;

namespace {

// The checks take unsigned sizes; a negative one becomes 0 here instead of wrapping to a huge
// count that could pass as large enough.
std::size_t blocks_count(std::int64_t n) {
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

TensorError dit_rank_error(at::IntArrayRef shape, std::int64_t want) {
  return TensorError::shape(
      fmt::format("expected a rank-{} tensor, got shape [{}]", want, fmt::join(shape, ", ")));
}

// The weight's shape is {out, in}. Without a bias the member stays an undefined tensor, and it is
// handed to `project` that way.
std::expected<DitLinear, TensorError> DitLinear::load(const Weights& weights, std::string_view name,
                                                      std::int64_t out, std::int64_t in,
                                                      bool with_bias) {
  const Weights scope = weights.push(name);
  DitLinear linear;
  VORNEK_TRY_ASSIGN(linear.weight, scope.get({out, in}, "weight"));
  if (with_bias) VORNEK_TRY_ASSIGN(linear.bias, scope.get({out}, "bias"));
  return linear;
}

at::Tensor DitLinear::operator()(const at::Tensor& x) const {
  return project(x, weight, bias);
}

// Row p, column i holds the cosine and sine of p * 10000^(-i/n), with n half of rope_dim. For
// rope_dim 32, n is 16: column 0 turns by 1 radian per position and column 8 by 0.01.
std::expected<RotaryTable, TensorError> RotaryTable::build(std::int64_t max_positions,
                                                           std::int64_t rope_dim) {
  if (auto ok = check_rope_dim(blocks_count(rope_dim)); !ok) return std::unexpected(ok.error());
  return torch_guarded<RotaryTable>([&] {
    const std::int64_t n = rope_dim / 2;
    // In f32 on purpose: the angles must be those the weights were trained with.
    std::vector<float> inv_freq(blocks_count(n));
    for (std::int64_t i = 0; i < n; ++i) {
      inv_freq[static_cast<std::size_t>(i)] =
          std::pow(10000.0f, -static_cast<float>(i) / static_cast<float>(n));
    }
    // from_blob only points into the vector; the clone gives the tensor memory of its own.
    const at::Tensor inv = at::from_blob(inv_freq.data(), {n}, at::kFloat).clone();
    const at::Tensor positions = at::arange(max_positions, at::kFloat);
    const at::Tensor freqs = at::outer(positions, inv);
    RotaryTable table;
    table.cos_ = at::cos(freqs);
    table.sin_ = at::sin(freqs);
    return table;
  });
}

// Turns the leading part of each head by an angle that depends on the position. `x` is [batch,
// heads, positions, head_dim], and position 0 has angle 0, so it is left as it was.
std::expected<at::Tensor, TensorError> apply_rotary(const at::Tensor& x, const at::Tensor& cos,
                                                    const at::Tensor& sin) {
  return torch_guarded<at::Tensor>([&]() -> std::expected<at::Tensor, TensorError> {
    if (x.dim() != 4) return std::unexpected(dit_rank_error(x.sizes(), 4));
    const std::int64_t half = cos.size(-1);
    // Entry i is paired with entry half + i, not with its neighbour. With 16 columns and heads of
    // 64, entries 0-15 pair with 16-31, and 32-63 pass through unchanged.
    const std::int64_t rot = 2 * half;
    const std::int64_t d = x.size(3);
    if (auto ok = check_rope_fits(blocks_count(rot), blocks_count(d)); !ok) {
      return std::unexpected(ok.error());
    }
    const std::int64_t t = x.size(2);
    // Past the table's rows narrow throws torch's range error.
    const at::Tensor c = cos.narrow(0, 0, t).contiguous();
    const at::Tensor s = sin.narrow(0, 0, t).contiguous();
    const at::Tensor x1 = x.narrow(-1, 0, half);
    const at::Tensor x2 = x.narrow(-1, half, half);
    // The plane rotation of each pair; it keeps the pair's length, so normalised queries and keys
    // stay normalised.
    std::vector<at::Tensor> parts = {x1 * c - x2 * s, x1 * s + x2 * c};
    // The untouched tail is put back so that the head keeps its width.
    if (rot < d) parts.push_back(x.narrow(-1, rot, d - rot));
    return at::cat(parts, -1);
  });
}

// Queries, keys and values come from one matrix of 3 * dim outputs, cut apart in `forward`; all
// three have the same number of heads.
std::expected<Attention, TensorError> Attention::new_self(std::int64_t dim, std::int64_t num_heads,
                                                          std::int64_t head_dim, bool qk_norm,
                                                          const Weights& weights) {
  if (auto ok =
          check_attention_heads(blocks_count(dim), blocks_count(num_heads), blocks_count(head_dim));
      !ok) {
    return std::unexpected(ok.error());
  }
  Attention a;
  VORNEK_TRY_ASSIGN(a.to_qkv_, DitLinear::load(weights, "to_qkv", 3 * dim, dim));
  VORNEK_TRY_ASSIGN(a.to_out_, DitLinear::load(weights, "to_out", dim, dim));
  a.num_heads_ = num_heads;
  a.kv_heads_ = num_heads;
  a.head_dim_ = head_dim;
  // Heads of 64 give a factor of 0.125, applied to the scores before the softmax.
  a.scale_ = 1.0 / std::sqrt(static_cast<double>(head_dim));
  a.qk_norm_ = qk_norm;
  return a;
}

std::expected<Attention, TensorError> Attention::new_cross(std::int64_t dim,
                                                           std::int64_t context_dim,
                                                           std::int64_t num_heads,
                                                           std::int64_t head_dim, bool qk_norm,
                                                           const Weights& weights) {
  if (auto ok =
          check_attention_heads(blocks_count(dim), blocks_count(num_heads), blocks_count(head_dim));
      !ok) {
    return std::unexpected(ok.error());
  }
  // Keys and values keep the context's width, so they may have fewer heads than the queries.
  // split_heads needs context_dim to equal kv_heads * head_dim, for example 768 = 12 * 64.
  VORNEK_TRY_VALUE(kv_heads,
                   cross_attention_kv_heads(blocks_count(context_dim), blocks_count(num_heads),
                                            blocks_count(head_dim)));
  Attention a;
  VORNEK_TRY_ASSIGN(a.to_q_, DitLinear::load(weights, "to_q", dim, dim));
  VORNEK_TRY_ASSIGN(a.to_kv_, DitLinear::load(weights, "to_kv", 2 * context_dim, context_dim));
  VORNEK_TRY_ASSIGN(a.to_out_, DitLinear::load(weights, "to_out", dim, dim));
  a.num_heads_ = num_heads;
  a.kv_heads_ = static_cast<std::int64_t>(*kv_heads);
  a.head_dim_ = head_dim;
  a.scale_ = 1.0 / std::sqrt(static_cast<double>(head_dim));
  a.is_cross_ = true;
  a.qk_norm_ = qk_norm;
  return a;
}

// [batch, length, heads * head_dim] becomes [batch, heads, length, head_dim]. The reshape comes
// before the transpose; the other way round would mix positions and heads.
at::Tensor Attention::split_heads(const at::Tensor& y, std::int64_t heads) const {
  return y.reshape({y.size(0), y.size(1), heads, head_dim_}).transpose(1, 2).contiguous();
}

// Attends from `x` to the context, or to itself, and returns the shape of `x`. A self-attention
// ignores `context` and a cross-attention ignores `rotary`; a cross-attention without a context is
// an error.
std::expected<at::Tensor, TensorError> Attention::forward(const at::Tensor& x,
                                                          const at::Tensor* context,
                                                          const RotaryTable* rotary) const {
  return torch_guarded<at::Tensor>([&]() -> std::expected<at::Tensor, TensorError> {
    if (x.dim() != 3) return std::unexpected(dit_rank_error(x.sizes(), 3));
    at::Tensor q, k, v;
    if (is_cross_) {
      if (context == nullptr || !context->defined()) {
        return std::unexpected(cross_attention_without_context());
      }
      q = to_q_(x);
      const at::Tensor kv = to_kv_(*context);
      const std::int64_t half = kv.size(-1) / 2;
      // Keys are the first half and values the second, as the weights lay them out.
      k = kv.narrow(-1, 0, half);
      v = kv.narrow(-1, half, half);
    } else {
      const at::Tensor qkv = to_qkv_(x);
      const std::int64_t f = qkv.size(-1) / 3;
      q = qkv.narrow(-1, 0, f);
      k = qkv.narrow(-1, f, f);
      v = qkv.narrow(-1, 2 * f, f);
    }
    q = split_heads(q, num_heads_);
    k = split_heads(k, kv_heads_);
    v = split_heads(v, kv_heads_);
    // Scales each query and key to length 1 over its head. In f32 the small term makes an all-zero
    // vector divide by 1e-6 and stay zero instead of becoming NaN.
    if (qk_norm_) {
      q = q / at::sqrt(q.square().sum(-1, true) + 1e-12);
      k = k / at::sqrt(k.square().sum(-1, true) + 1e-12);
    }
    if (!is_cross_ && rotary != nullptr) {
      // Turned in f32 whatever the model's type: the angles of late positions need it.
      auto rq = apply_rotary(q.to(at::kFloat), rotary->cos(), rotary->sin());
      if (!rq) return rq;
      auto rk = apply_rotary(k.to(at::kFloat), rotary->cos(), rotary->sin());
      if (!rk) return rk;
      // Back to the model's type, so the scores are computed in the same type as the values.
      q = rq->to(q.scalar_type());
      k = rk->to(k.scalar_type());
    }
    if (kv_heads_ != num_heads_) {
      // Each key/value head serves the run of query heads that maps onto it.
      k = k.repeat_interleave(num_heads_ / kv_heads_, 1);
      v = v.repeat_interleave(num_heads_ / kv_heads_, 1);
    }
    // One score for each query position and each key position. No mask is applied, so padded
    // prompt tokens take part as well.
    const at::Tensor scores = at::matmul(q, k.transpose(-1, -2).contiguous()) * scale_;
    const at::Tensor mixed = at::matmul(at::softmax(scores, -1), v.contiguous());
    // Undoes split_heads; the merged width, num_heads_ * head_dim_, must be the input width of
    // `to_out_`.
    const at::Tensor merged = mixed.transpose(1, 2).contiguous().reshape(
        {mixed.size(0), mixed.size(2), num_heads_ * head_dim_});
    return to_out_(merged);
  });
}

// The weight has half of out_features as rows, since each row yields a cosine and a sine: 256
// features need a weight of {128, 1} for one input.
std::expected<FourierFeatures, TensorError> FourierFeatures::load(std::int64_t in_features,
                                                                  std::int64_t out_features,
                                                                  const Weights& weights) {
  if (auto ok = check_fourier_features(blocks_count(out_features)); !ok) {
    return std::unexpected(ok.error());
  }
  FourierFeatures f;
  VORNEK_TRY_ASSIGN(f.weight_, weights.get({out_features / 2, in_features}, "weight"));
  return f;
}

at::Tensor FourierFeatures::forward(const at::Tensor& x) const {
  // Follows the type of `x`, so an f32 input is computed in f32 whatever the weights' type. For
  // [n, 1] and 128 rows the product is [n, 128] and the result [n, 256], cosines first.
  const at::Tensor wt = weight_.transpose(-1, -2).contiguous().to(x.scalar_type());
  const at::Tensor f = at::matmul(x, wt) * 6.283185307179586;
  return at::cat({at::cos(f), at::sin(f)}, -1);
}

std::expected<AdaLayerNorm, TensorError> AdaLayerNorm::load(std::int64_t dim, std::string_view name,
                                                            const Weights& weights) {
  AdaLayerNorm norm;
  VORNEK_TRY_ASSIGN(norm.linear_, DitLinear::load(weights, name, 6 * dim, dim));
  norm.dim_ = dim;
  return norm;
}

// One linear layer gives 6 * dim values per batch item, cut into six chunks of dim; for dim 1536
// chunk 2 starts at 3072. The added dimension makes each chunk [batch, 1, dim], which broadcasts
// over all positions.
std::array<at::Tensor, 6> AdaLayerNorm::forward(const at::Tensor& cond) const {
  const at::Tensor m = linear_(at::silu(cond)).unsqueeze(1);
  std::array<at::Tensor, 6> chunks;
  for (std::int64_t i = 0; i < 6; ++i) {
    chunks[static_cast<std::size_t>(i)] = m.narrow(-1, i * dim_, dim_);
  }
  return chunks;
}

// The scale is an offset from 1, so zero scale and zero shift leave `x` unchanged.
at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) {
  return x * (at::ones_like(scale) + scale) + shift;
}

std::expected<FeedForward, TensorError> FeedForward::load(std::int64_t dim, std::int64_t inner,
                                                          const Weights& weights) {
  FeedForward ff;
  VORNEK_TRY_ASSIGN(ff.proj_, DitLinear::load(weights, "ff.0.proj", 2 * inner, dim));
  VORNEK_TRY_ASSIGN(ff.out_, DitLinear::load(weights, "ff.2", dim, inner));
  return ff;
}

// The projection is twice as wide as needed: its first half is multiplied by the SiLU of its
// second half, which acts as a gate, and the product goes back to the model width.
at::Tensor FeedForward::forward(const at::Tensor& x) const {
  const at::Tensor h = proj_(x);
  const std::int64_t inner = h.size(-1) / 2;
  return out_(h.narrow(-1, 0, inner) * at::silu(h.narrow(-1, inner, inner)));
}

std::expected<GammaLayerNorm, TensorError> GammaLayerNorm::load(std::int64_t dim, double eps,
                                                                const Weights& weights) {
  GammaLayerNorm norm;
  VORNEK_TRY_ASSIGN(norm.gamma_, weights.get({dim}, "gamma"));
  norm.eps_ = eps;
  return norm;
}

// Normalises over the last dimension and scales by gamma; the empty argument is the bias, which
// this norm does not have.
at::Tensor GammaLayerNorm::forward(const at::Tensor& x) const {
  return at::layer_norm(x, {gamma_.size(0)}, gamma_.to(x.scalar_type()), {}, eps_);
}

}  // namespace vornek::audio::music::torch_side
