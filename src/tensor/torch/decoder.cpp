// The llama-family decoder on libtorch: llama, qwen2 and mistral differ only in their shapes,
// qwen2's projection biases and (for GGUF files) the rotary layout.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cmath>

#include "tensor/torch/attention.hpp"
#include "tensor/torch/kv_cache.hpp"
#include "tensor/torch/model_parts.hpp"
#include "tensor/torch/models.hpp"
#include "tensor/torch/rms_norm.hpp"
#include "tensor/torch/rotary.hpp"
#include "tensor/torch/split_linear.hpp"

namespace vornek::tensor::torch_side {

namespace {

// The weight tensors are set once by `load` and only read afterwards; `cache` is the one member
// that changes from run to run.
struct DecoderLayer {
  //! f32, whatever the model's type: norms compute in f32.
  at::Tensor input_norm, post_norm;
  //! The query, key and value projections as one (q rows, then k, then v): one product over
  //! the normed input instead of three; likewise the gate and up projections of the MLP.
  at::Tensor wqkv, bqkv, wo;
  // `gate_up` is [2 · intermediate_size, hidden_size] with the gate rows first; `down` is
  // [hidden_size, intermediate_size].
  at::Tensor gate_up, down;
  KvCache cache;
};

// Public tensors are filled by `load` before the object is handed out behind `TorchDecoder`. A run
// then takes token embeddings through the layers, each adding its attention and then its
// feed-forward output into the same `x`.
class Decoder final : public TorchDecoder {
 public:
  Decoder(DecoderShape shape, at::Tensor inv_freq) : s_(shape), inv_freq_(std::move(inv_freq)) {}

  at::Tensor embed;
  at::Tensor final_norm;
  // With tied embeddings this is the same tensor as `embed`, sharing its storage, so a write to
  // one would change the other.
  at::Tensor lm_head;
  std::vector<DecoderLayer> layers;

  // Needed before an unrelated sequence: a run appends to whatever each layer still holds and
  // attends to it.
  void reset_cache() override {
    for (DecoderLayer& l : layers) l.cache.clear();
  }

  // `position` only picks the rotary angles, while the caches append after what they hold. A
  // caller continuing a sequence therefore passes the number of tokens already run: after a
  // 7-token prompt, the next token goes in at position 7.
  std::expected<std::vector<float>, TensorError> forward_last_logits(
      std::span<const std::int64_t> tokens, std::int64_t position) override {
    // `run` takes its logits from the last row, so it needs at least one.
    if (tokens.empty()) return std::unexpected(TensorError::library("no tokens to run"));
    return torch_guarded<std::vector<float>>([&] { return run(tokens, position); });
  }

 private:
  std::vector<float> run(std::span<const std::int64_t> tokens, std::int64_t position) {
    at::NoGradGuard no_grad;
    const auto t = static_cast<std::int64_t>(tokens.size());
    // `from_blob` only borrows the caller's memory; the clone gives the tensor storage of its own.
    const at::Tensor ids =
        at::from_blob(const_cast<std::int64_t*>(tokens.data()), {t}, at::kLong).clone();
    // f16 weights are kept as they are but computed with in f32 (see linear_into).
    at::Tensor x = embed.index_select(0, ids);
    // Only f16 is widened here; a bf16 model keeps `x` in bf16 from layer to layer. `index_select`
    // has already made a new tensor, so the later in-place sums into `x` never reach `embed`.
    if (x.scalar_type() == at::kHalf) x = x.to(at::kFloat);
    const RotaryAngles angles = rotary_angles(inv_freq_, position, t);
    for (DecoderLayer& l : layers) {
      // The residual sums are the output projections' own accumulation into x.
      attention(l, rms_norm(x, l.input_norm, s_.rms_norm_eps), angles, x);
      // This norm has to be computed after `attention` returns, because it must see `x` with the
      // attention output already added.
      feed_forward(l, rms_norm(x, l.post_norm, s_.rms_norm_eps), x);
    }
    // Only the last position goes on to the vocabulary product: for a prompt of 5 tokens that is
    // one row of scores instead of five.
    const at::Tensor last = rms_norm(x.slice(0, t - 1, t), final_norm, s_.rms_norm_eps);
    const at::Tensor logits = split_linear(last, lm_head).to(at::kFloat).reshape({-1});
    const float* p = logits.data_ptr<float>();
    return std::vector<float>(p, p + logits.numel());
  }

  // Adds down(activation(gate) · up) to `x`. The const reference protects the tensor handle, not
  // its elements, which are written.
  void feed_forward(const DecoderLayer& l, const at::Tensor& h, const at::Tensor& x) const {
    const std::int64_t inner = s_.intermediate_size;
    const at::Tensor gate_up = split_linear(h, l.gate_up);
    // Columns 0 to inner − 1 are the gate and the next `inner` the up projection, the order `load`
    // joined them in. The activation returns a new tensor, so multiplying in place leaves
    // `gate_up` untouched.
    const at::Tensor gated = activate(gate_up.narrow(1, 0, inner), s_.activation,
                                      s_.activation_parameter)
                                 .mul_(gate_up.narrow(1, inner, inner));
    linear_into(x, gated, l.down, {}, true);
  }

  void attention(DecoderLayer& l, const at::Tensor& h, const RotaryAngles& angles,
                 const at::Tensor& x) {
    const std::int64_t t = h.size(0);
    const std::int64_t d = s_.head_dim;
    const std::int64_t kv = s_.kv_heads;
    const std::int64_t q_width = s_.heads * d;
    const std::int64_t kv_width = kv * d;
    // With 8 heads, 2 key-value heads and head size 64, a row holds 512 query, 128 key and 128
    // value columns.
    const at::Tensor qkv = split_linear(h, l.wqkv, l.bqkv);
    // The narrowed view is rotated in place, queries and keys together; values carry no position
    // and stay out. In the example above that is columns 0 to 639. It must come before the append,
    // so that cached keys are stored rotated and need no further rotation in later steps.
    rotate_heads(qkv.narrow(1, 0, q_width + kv_width), angles, d, s_.rotary);
    // Read before the append, which raises the size: the prefill needs the count of positions that
    // came before this run.
    const std::int64_t cached = l.cache.size();
    l.cache.append(qkv.narrow(1, q_width, kv_width).view({t, kv, d}),
                   qkv.narrow(1, q_width + kv_width, kv_width).view({t, kv, d}));
    const at::Tensor keys = as_f32(l.cache.keys());
    const at::Tensor values = as_f32(l.cache.values());
    const at::Tensor q = as_f32(qkv.narrow(1, 0, q_width));
    // A single new position may look at everything held, itself included, so it needs no causal
    // mask and takes the per-head path. Several positions go through the prefill, which is told
    // how many were cached earlier. Both results return to the type of `h` before the output
    // projection.
    const at::Tensor merged =
        (t == 1 ? decode_attention(q.view({s_.heads, d}), keys, values).view({1, q_width})
                : prefill_attention(q, keys, values, cached))
            .to(h.scalar_type());
    linear_into(x, merged, l.wo, {}, true);
  }

  static at::Tensor as_f32(const at::Tensor& t) {
    return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat);
  }

  DecoderShape s_;
  at::Tensor inv_freq_;
};

// Each key-value head must serve a whole number of query heads: 32 over 8 gives groups of 4, while
// 32 over 5 is refused. The head size must be even because the rotary embedding turns pairs of
// components. heads · head_dim may differ from the hidden size, since `wo` maps one to the other.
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
  // Remembers the first failure and from then on returns undefined tensors without fetching, so
  // the error reported is the one that came first.
  auto get = [&](const std::string& name, std::vector<std::int64_t> shape) {
    if (failed) return at::Tensor();
    auto w = fetch_weight(fetch, name, std::move(shape), dt);
    if (!w) {
      failed = std::move(w.error());
      return at::Tensor();
    }
    return std::move(*w);
  };
  // Norm weights are read in f32 (exactly what the model's type converts to) and kept so.
  auto get_f32 = [&](const std::string& name, std::int64_t size) {
    const at::Tensor w = get(name, {size});
    // An undefined tensor is passed through, as converting it would throw and replace the recorded
    // error.
    return w.defined() ? w.to(at::kFloat) : w;
  };
  model->embed = get("model.embed_tokens.weight", {s.vocab_size, s.hidden_size});
  for (std::int64_t i = 0; i < s.layers && !failed; ++i) {
    const std::string p = fmt::format("model.layers.{}.", i);
    DecoderLayer l;
    l.input_norm = get_f32(p + "input_layernorm.weight", s.hidden_size);
    const at::Tensor wq = get(p + "self_attn.q_proj.weight", {q_rows, s.hidden_size});
    const at::Tensor wk = get(p + "self_attn.k_proj.weight", {kv_rows, s.hidden_size});
    const at::Tensor wv = get(p + "self_attn.v_proj.weight", {kv_rows, s.hidden_size});
    at::Tensor bq, bk, bv;
    if (s.qkv_bias) {
      bq = get(p + "self_attn.q_proj.bias", {q_rows});
      bk = get(p + "self_attn.k_proj.bias", {kv_rows});
      bv = get(p + "self_attn.v_proj.bias", {kv_rows});
    }
    l.wo = get(p + "self_attn.o_proj.weight", {s.hidden_size, q_rows});
    l.post_norm = get_f32(p + "post_attention_layernorm.weight", s.hidden_size);
    const at::Tensor gate = get(p + "mlp.gate_proj.weight", {s.intermediate_size, s.hidden_size});
    const at::Tensor up = get(p + "mlp.up_proj.weight", {s.intermediate_size, s.hidden_size});
    l.down = get(p + "mlp.down_proj.weight", {s.hidden_size, s.intermediate_size});
    // Must precede the joins: `cat` on undefined tensors would throw and hide the recorded error.
    if (failed) break;
    // Weight rows are output features, so joining along dimension 0 lays the outputs side by side
    // as columns. `attention` cuts them by the same order and widths; change both together.
    l.wqkv = at::cat({wq, wk, wv});
    if (s.qkv_bias) l.bqkv = at::cat({bq, bk, bv});
    l.gate_up = at::cat({gate, up});
    model->layers.push_back(std::move(l));
  }
  model->final_norm = get_f32("model.norm.weight", s.hidden_size);
  model->lm_head =
      s.tied_embeddings ? model->embed : get("lm_head.weight", {s.vocab_size, s.hidden_size});
  // Covers the final norm and the output head too, whose failures are not tested where they are
  // fetched.
  if (failed) return std::unexpected(std::move(*failed));
  return model;
}

}  // namespace

std::expected<std::unique_ptr<TorchDecoder>, TensorError> build_decoder(const DecoderShape& shape,
                                                                        const WeightFetch& fetch) {
  return torch_guarded<std::unique_ptr<TorchDecoder>>([&] { return load(shape, fetch); });
}

}  // namespace vornek::tensor::torch_side
