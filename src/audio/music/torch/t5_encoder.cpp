// The T5 text encoder on libtorch (the encoder stack only): the shared token embedding, then
// pre-norm blocks of self-attention and a ReLU feed-forward block, each added back onto its
// input, and a final norm. The norms scale by the root mean square alone (no mean, no bias);
// the attention scores are not scaled by 1/√d (the trained weights absorb it) and get a bias
// per head and bucket of relative position, which the first block holds and every block adds.
// The conditioner's projection, when it has one, runs on the output.

#include "audio/music/torch/t5_encoder.hpp"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "audio/music/t5_config.hpp"
#include "audio/music/torch/models.hpp"
#include "tensor/torch/attention_core.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::project;
using tensor::torch_side::torch_guarded;

struct T5Block {
  at::Tensor q, k, v, o;
  at::Tensor attention_norm;
  at::Tensor wi, wo;
  at::Tensor feed_forward_norm;
};

class T5TextEncoder final : public TorchTextEncoder {
 public:
  explicit T5TextEncoder(const T5Config& config) : c_(config) {}

  at::Tensor shared;
  at::Tensor position_bias;  //!< [buckets, heads], the first block's
  std::vector<T5Block> blocks;
  at::Tensor final_norm;
  at::Tensor projection, projection_bias;  //!< undefined without a projection

  std::expected<HostArray, TensorError> encode(std::span<const std::uint32_t> ids) override {
    if (ids.empty()) {
      return std::unexpected(TensorError::shape("the text encoder needs at least one token"));
    }
    for (const std::uint32_t id : ids) {
      if (id >= c_.vocab_size) {
        return std::unexpected(TensorError::shape(
            fmt::format("token id {} is outside the vocabulary of {}", id, c_.vocab_size)));
      }
    }
    return torch_guarded<HostArray>([&] { return run(ids); });
  }

 private:
  at::Tensor norm(const at::Tensor& x, const at::Tensor& weight) const {
    const at::Tensor mean_square = x.pow(2).mean(-1, /*keepdim=*/true);
    return x * at::rsqrt(mean_square + c_.layer_norm_epsilon) * weight.to(at::kFloat);
  }

  // [1, heads, n, n]: the bias of each query (row) and key (column).
  at::Tensor attention_bias(std::int64_t n) const {
    const at::Tensor positions = at::arange(n, at::kLong);
    const at::Tensor relative = positions.unsqueeze(0) - positions.unsqueeze(1);
    const at::Tensor buckets = t5_relative_buckets(relative, c_.relative_attention_num_buckets,
                                                   c_.relative_attention_max_distance);
    return at::embedding(position_bias, buckets).to(at::kFloat).permute({2, 0, 1}).unsqueeze(0);
  }

  at::Tensor attend(const at::Tensor& x, const T5Block& b, const at::Tensor& bias) const {
    const std::int64_t n = x.size(1);
    auto heads = [&](const at::Tensor& y) {
      return y.reshape({1, n, c_.num_heads, c_.d_kv}).transpose(1, 2);
    };
    const at::Tensor q = heads(project(x, b.q));
    const at::Tensor k = heads(project(x, b.k));
    const at::Tensor v = heads(project(x, b.v));
    const at::Tensor context = tensor::torch_side::attend_unscaled(q, k, v, bias)
                                   .transpose(1, 2)
                                   .reshape({1, n, c_.num_heads * c_.d_kv});
    return project(context, b.o);
  }

  HostArray run(std::span<const std::uint32_t> ids) const {
    at::NoGradGuard no_grad;
    const auto n = static_cast<std::int64_t>(ids.size());
    const at::Tensor id =
        at::from_blob(const_cast<std::uint32_t*>(ids.data()), {1, n}, at::kInt).to(at::kLong);
    at::Tensor x = at::embedding(shared, id).to(at::kFloat);
    const at::Tensor bias = attention_bias(n);
    for (const T5Block& b : blocks) {
      x = x + attend(norm(x, b.attention_norm), b, bias);
      x = x + project(at::relu(project(norm(x, b.feed_forward_norm), b.wi)), b.wo);
    }
    x = norm(x, final_norm);
    if (projection.defined()) x = project(x, projection, projection_bias);
    return tensor::torch_side::host_of_tensor(x);
  }

  T5Config c_;
};

std::expected<void, TensorError> check_t5_config(const T5Config& c) {
  if (c.vocab_size <= 0 || c.d_model <= 0 || c.d_kv <= 0 || c.d_ff <= 0 || c.num_layers <= 0 ||
      c.num_heads <= 0) {
    return std::unexpected(TensorError::shape(fmt::format(
        "T5 encoder sizes must be positive (vocab_size {}, d_model {}, d_kv {}, d_ff {}, "
        "num_layers {}, num_heads {})",
        c.vocab_size, c.d_model, c.d_kv, c.d_ff, c.num_layers, c.num_heads)));
  }
  // The logarithmic buckets start at a quarter of the buckets and grow up to the distance.
  if (c.relative_attention_num_buckets < 4 ||
      c.relative_attention_max_distance <= c.relative_attention_num_buckets / 4) {
    return std::unexpected(TensorError::shape(fmt::format(
        "T5 relative attention needs at least 4 buckets and a max distance above a quarter of "
        "them (got {} buckets, max distance {})",
        c.relative_attention_num_buckets, c.relative_attention_max_distance)));
  }
  return {};
}

std::expected<std::unique_ptr<TorchTextEncoder>, TensorError> load_t5(const T5Config& c,
                                                                      const WeightMapImpl& map,
                                                                      std::string_view scope) {
  if (auto checked = check_t5_config(c); !checked) return std::unexpected(checked.error());
  auto model = std::make_unique<T5TextEncoder>(c);
  const Weights conditioner(map, std::string(scope));
  const Weights text = conditioner.push("text_encoder");
  WeightReader r;
  const std::int64_t d = c.d_model;
  const std::int64_t inner = c.num_heads * c.d_kv;
  // Checkpoints that tie the embedding to a decoder may keep it under a stack's name instead.
  std::string_view embedding = "shared.weight";
  for (const std::string_view name :
       {"shared.weight", "decoder.embed_tokens.weight", "encoder.embed_tokens.weight"}) {
    if (text.contains(name)) {
      embedding = name;
      break;
    }
  }
  model->shared = r.get(text, {c.vocab_size, d}, embedding);
  for (std::int64_t i = 0; i < c.num_layers && !r.failed(); ++i) {
    const Weights block = text.push("encoder.block").push(std::to_string(i)).push("layer");
    const Weights attention = block.push("0");
    const Weights feed_forward = block.push("1");
    T5Block b;
    b.q = r.get(attention, {inner, d}, "SelfAttention.q.weight");
    b.k = r.get(attention, {inner, d}, "SelfAttention.k.weight");
    b.v = r.get(attention, {inner, d}, "SelfAttention.v.weight");
    b.o = r.get(attention, {d, inner}, "SelfAttention.o.weight");
    if (i == 0) {
      model->position_bias = r.get(attention, {c.relative_attention_num_buckets, c.num_heads},
                                   "SelfAttention.relative_attention_bias.weight");
    }
    b.attention_norm = r.get(attention, {d}, "layer_norm.weight");
    b.wi = r.get(feed_forward, {c.d_ff, d}, "DenseReluDense.wi.weight");
    b.wo = r.get(feed_forward, {d, c.d_ff}, "DenseReluDense.wo.weight");
    b.feed_forward_norm = r.get(feed_forward, {d}, "layer_norm.weight");
    model->blocks.push_back(std::move(b));
  }
  model->final_norm = r.get(text, {d}, "encoder.final_layer_norm.weight");
  if (conditioner.contains("t5_proj.weight")) {
    model->projection = r.get(conditioner, {d, d}, "t5_proj.weight");
    model->projection_bias = r.get(conditioner, {d}, "t5_proj.bias");
  }
  if (r.failed()) return std::unexpected(std::move(*r.failed()));
  return model;
}

}  // namespace

at::Tensor t5_relative_buckets(const at::Tensor& relative, std::int64_t num_buckets,
                               std::int64_t max_distance) {
  const std::int64_t half = num_buckets / 2;
  const std::int64_t max_exact = half / 2;
  const at::Tensor n = relative.abs();
  const at::Tensor after = (relative > 0).to(at::kLong) * half;
  // In f32, as the weights were trained with: a distance on a bucket's edge lands where theirs
  // did. Distances below max_exact are clamped only to keep the logarithm finite; they take
  // their exact bucket.
  const at::Tensor scaled = at::log(n.clamp_min(max_exact).to(at::kFloat) / double(max_exact)) /
                            std::log(double(max_distance) / double(max_exact)) *
                            double(half - max_exact);
  const at::Tensor far = at::clamp_max(scaled.to(at::kLong) + max_exact, half - 1);
  return after + at::where(n < max_exact, n.to(at::kLong), far);
}

std::expected<std::unique_ptr<TorchTextEncoder>, TensorError> build_text_encoder_model(
    const T5Config& config, const WeightMapImpl& weights, std::string_view scope) {
  return torch_guarded<std::unique_ptr<TorchTextEncoder>>(
      [&] { return load_t5(config, weights, scope); });
}

}  // namespace vornek::audio::music::torch_side
