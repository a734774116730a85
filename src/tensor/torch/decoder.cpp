// The llama-family decoder on libtorch: llama, qwen2 and mistral differ only in their shapes,
// qwen2's projection biases and (for GGUF files) the rotary layout.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "tensor/torch/model_parts.hpp"
#include "tensor/torch/models.hpp"

namespace vornek::tensor::torch_side {

namespace {

struct DecoderLayer {
  at::Tensor input_norm, post_norm;
  at::Tensor wq, wk, wv, wo, bq, bk, bv;
  at::Tensor gate, up, down;
  //! kv_heads × cached positions × head_dim; undefined while empty.
  at::Tensor keys, values;
};

// The rotary frequencies, with llama 3's stretching of the long wavelengths when configured.
at::Tensor inverse_frequencies(const DecoderShape& s) {
  const std::int64_t half = s.head_dim / 2;
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (std::int64_t i = 0; i < half; ++i) {
    double f = 1.0 / std::pow(s.rope_theta, static_cast<double>(2 * i) / s.head_dim);
    if (s.rope_scaling) {
      const RotaryScaling& r = *s.rope_scaling;
      const double low_wavelen = r.original_max_position_embeddings / r.low_freq_factor;
      const double high_wavelen = r.original_max_position_embeddings / r.high_freq_factor;
      const double wavelen = 2 * std::numbers::pi / f;
      if (wavelen > low_wavelen) {
        f /= r.factor;
      } else if (wavelen >= high_wavelen) {
        const double smooth = (r.original_max_position_embeddings / wavelen - r.low_freq_factor) /
                              (r.high_freq_factor - r.low_freq_factor);
        f = (1 - smooth) * f / r.factor + smooth * f;
      }
    }
    freqs[static_cast<std::size_t>(i)] = static_cast<float>(f);
  }
  return at::tensor(freqs);
}

class Decoder final : public TorchDecoder {
 public:
  Decoder(DecoderShape shape, at::Tensor inv_freq) : s_(shape), inv_freq_(std::move(inv_freq)) {}

  at::Tensor embed;
  at::Tensor final_norm;
  at::Tensor lm_head;
  std::vector<DecoderLayer> layers;

  void reset_cache() override {
    for (DecoderLayer& l : layers) {
      l.keys = at::Tensor();
      l.values = at::Tensor();
    }
  }

  std::expected<std::vector<float>, TensorError> forward_last_logits(
      std::span<const std::int64_t> tokens, std::int64_t position) override {
    if (tokens.empty()) return std::unexpected(TensorError::library("no tokens to run"));
    return torch_guarded<std::vector<float>>([&] { return run(tokens, position); });
  }

 private:
  std::vector<float> run(std::span<const std::int64_t> tokens, std::int64_t position) {
    at::NoGradGuard no_grad;
    const auto t = static_cast<std::int64_t>(tokens.size());
    const at::Tensor ids =
        at::from_blob(const_cast<std::int64_t*>(tokens.data()), {t}, at::kLong).clone();
    // f16 weights are kept as they are but computed with in f32 (see project).
    at::Tensor x = embed.index_select(0, ids);
    if (x.scalar_type() == at::kHalf) x = x.to(at::kFloat);
    const at::Tensor positions = at::arange(position, position + t, at::kFloat);
    const at::Tensor angles = at::outer(positions, inv_freq_);  // t × half
    const at::Tensor cos = angles.cos();
    const at::Tensor sin = angles.sin();
    for (DecoderLayer& l : layers) {
      x = x + attention(l, rms_norm(x, l.input_norm), cos, sin);
      const at::Tensor h = rms_norm(x, l.post_norm);
      const at::Tensor gated =
          activate(project(h, l.gate), s_.activation, s_.activation_parameter) * project(h, l.up);
      x = x + project(gated, l.down);
    }
    const at::Tensor last = rms_norm(x.slice(0, t - 1, t), final_norm);
    const at::Tensor logits = project(last, lm_head).to(at::kFloat).reshape({-1}).contiguous();
    const float* p = logits.data_ptr<float>();
    return std::vector<float>(p, p + logits.numel());
  }

  at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight) const {
    const at::Tensor f = x.to(at::kFloat);
    const at::Tensor scaled = f * at::rsqrt(f.square().mean(-1, true) + s_.rms_norm_eps);
    return (scaled * weight.to(at::kFloat)).to(x.scalar_type());
  }

  // x: heads × t × head_dim, rotated in f32 at the positions whose angles are given.
  at::Tensor rotate(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const {
    const at::Tensor f = x.to(at::kFloat);
    const std::int64_t half = s_.head_dim / 2;
    if (s_.rotary == RotaryLayout::HalfSplit) {
      const at::Tensor x1 = f.slice(-1, 0, half);
      const at::Tensor x2 = f.slice(-1, half, s_.head_dim);
      return at::cat({x1 * cos - x2 * sin, x1 * sin + x2 * cos}, -1).to(x.scalar_type());
    }
    const at::Tensor pairs = f.reshape({f.size(0), f.size(1), half, 2});
    const at::Tensor x1 = pairs.select(-1, 0);
    const at::Tensor x2 = pairs.select(-1, 1);
    return at::stack({x1 * cos - x2 * sin, x1 * sin + x2 * cos}, -1)
        .reshape(f.sizes())
        .to(x.scalar_type());
  }

  at::Tensor attention(DecoderLayer& l, const at::Tensor& h, const at::Tensor& cos,
                       const at::Tensor& sin) {
    const std::int64_t t = h.size(0);
    const std::int64_t d = s_.head_dim;
    auto heads_of = [&](const at::Tensor& y, std::int64_t n) {
      return y.reshape({t, n, d}).transpose(0, 1);  // n × t × d
    };
    at::Tensor q = rotate(heads_of(project(h, l.wq, l.bq), s_.heads), cos, sin);
    at::Tensor k = rotate(heads_of(project(h, l.wk, l.bk), s_.kv_heads), cos, sin);
    at::Tensor v = heads_of(project(h, l.wv, l.bv), s_.kv_heads);
    const std::int64_t cached = l.keys.defined() ? l.keys.size(1) : 0;
    l.keys = cached > 0 ? at::cat({l.keys, k}, 1) : k.contiguous();
    l.values = cached > 0 ? at::cat({l.values, v}, 1) : v.contiguous();
    const std::int64_t group = s_.heads / s_.kv_heads;
    const at::Tensor keys = l.keys.repeat_interleave(group, 0).to(at::kFloat);
    const at::Tensor values = l.values.repeat_interleave(group, 0).to(at::kFloat);
    at::Tensor scores = at::matmul(q.to(at::kFloat), keys.transpose(1, 2)) / std::sqrt(double(d));
    if (t > 1) {
      // Query i stands after the cached keys: it sees them and the new keys up to its own.
      const std::int64_t total = cached + t;
      const at::Tensor mask = at::ones({t, total}, at::kBool).triu(cached + 1);
      scores = scores.masked_fill(mask, -std::numeric_limits<float>::infinity());
    }
    const at::Tensor out = at::matmul(at::softmax(scores, -1), values);  // heads × t × d
    return project(out.transpose(0, 1).reshape({t, s_.heads * d}).to(h.scalar_type()), l.wo);
  }

  DecoderShape s_;
  at::Tensor inv_freq_;
};

std::expected<void, TensorError> check_shape(const DecoderShape& s) {
  if (s.heads <= 0 || s.kv_heads <= 0 || s.heads % s.kv_heads != 0 || s.head_dim <= 0 ||
      s.head_dim % 2 != 0 || s.hidden_size <= 0 || s.vocab_size <= 0 || s.layers < 0) {
    return std::unexpected(TensorError::shape(
        fmt::format("a decoder of {} heads, {} key-value heads and head size {} cannot be built",
                    s.heads, s.kv_heads, s.head_dim)));
  }
  return {};
}

std::expected<std::unique_ptr<TorchDecoder>, TensorError> load(const DecoderShape& s,
                                                               const WeightFetch& fetch) {
  if (auto ok = check_shape(s); !ok) return std::unexpected(std::move(ok.error()));
  at::NoGradGuard no_grad;
  const at::ScalarType dt = scalar_type_of(s.dtype);
  auto model = std::make_unique<Decoder>(s, inverse_frequencies(s));
  const std::int64_t q_rows = s.heads * s.head_dim;
  const std::int64_t kv_rows = s.kv_heads * s.head_dim;
  std::optional<TensorError> failed;
  auto get = [&](const std::string& name, std::vector<std::int64_t> shape) {
    if (failed) return at::Tensor();
    auto w = fetch_weight(fetch, name, std::move(shape), dt);
    if (!w) {
      failed = std::move(w.error());
      return at::Tensor();
    }
    return std::move(*w);
  };
  model->embed = get("model.embed_tokens.weight", {s.vocab_size, s.hidden_size});
  for (std::int64_t i = 0; i < s.layers && !failed; ++i) {
    const std::string p = fmt::format("model.layers.{}.", i);
    DecoderLayer l;
    l.input_norm = get(p + "input_layernorm.weight", {s.hidden_size});
    l.wq = get(p + "self_attn.q_proj.weight", {q_rows, s.hidden_size});
    l.wk = get(p + "self_attn.k_proj.weight", {kv_rows, s.hidden_size});
    l.wv = get(p + "self_attn.v_proj.weight", {kv_rows, s.hidden_size});
    if (s.qkv_bias) {
      l.bq = get(p + "self_attn.q_proj.bias", {q_rows});
      l.bk = get(p + "self_attn.k_proj.bias", {kv_rows});
      l.bv = get(p + "self_attn.v_proj.bias", {kv_rows});
    }
    l.wo = get(p + "self_attn.o_proj.weight", {s.hidden_size, q_rows});
    l.post_norm = get(p + "post_attention_layernorm.weight", {s.hidden_size});
    l.gate = get(p + "mlp.gate_proj.weight", {s.intermediate_size, s.hidden_size});
    l.up = get(p + "mlp.up_proj.weight", {s.intermediate_size, s.hidden_size});
    l.down = get(p + "mlp.down_proj.weight", {s.hidden_size, s.intermediate_size});
    model->layers.push_back(std::move(l));
  }
  model->final_norm = get("model.norm.weight", {s.hidden_size});
  model->lm_head =
      s.tied_embeddings ? model->embed : get("lm_head.weight", {s.vocab_size, s.hidden_size});
  if (failed) return std::unexpected(std::move(*failed));
  return model;
}

}  // namespace

std::expected<std::unique_ptr<TorchDecoder>, TensorError> build_decoder(const DecoderShape& shape,
                                                                        const WeightFetch& fetch) {
  return torch_guarded<std::unique_ptr<TorchDecoder>>([&] { return load(shape, fetch); });
}

}  // namespace vornek::tensor::torch_side
