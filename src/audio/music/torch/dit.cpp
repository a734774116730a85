// The diffusion transformer on libtorch: the noisy latent goes through a kernel-1 convolution
// and into the model width; each layer modulates a self-attention and a feed-forward with the
// chunks taken from one global vector (the diffusion time and the two seconds, each through the
// same timestep embedder, summed), and cross-attends to the projected prompt embedding.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <vector>

#include "audio/music/dit_config.hpp"
#include "audio/music/torch/dit_blocks.hpp"
#include "audio/music/torch/models.hpp"
#include "common/try.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::torch_guarded;

// The parts of one transformer layer. Self-attention, cross-attention and feed-forward each have
// their own norm on the way in, and each result is added to the running value. `modulation` yields
// the scale, shift and gate of the self-attention and the feed-forward; the cross-attention has
// none.
struct DitLayer {
  GammaLayerNorm pre_norm;
  Attention self_attn;
  GammaLayerNorm cross_attend_norm;
  Attention cross_attn;
  GammaLayerNorm ff_norm;
  FeedForward ff;
  AdaLayerNorm modulation;
};

constexpr double k_dit_norm_eps = 1e-5;

// The tensor of `host` in the model's type; the count check names `what`.
std::expected<at::Tensor, TensorError> dit_tensor_of_host(const HostArray& host, const char* what,
                                                          at::ScalarType dtype) {
  // The host data is made a tensor first and converted after, so the shape check comes before any
  // change of type.
  auto t = tensor::torch_side::tensor_of_host(host, what);
  if (!t) return std::unexpected(std::move(t.error()));
  return t->to(dtype);
}

// Copies the values into a tensor of its own, in f32 whatever the model's type, so nothing refers
// to the caller's span afterwards. An empty span gives a tensor of size 0; the copy is skipped
// because its pointer may be null.
at::Tensor dit_scalars(std::span<const float> values) {
  at::Tensor t = at::empty({static_cast<std::int64_t>(values.size())}, at::kFloat);
  if (!values.empty()) std::memcpy(t.data_ptr<float>(), values.data(), t.nbytes());
  return t;
}

// The model behind the TorchDit interface. An object is usable only after `load` has filled every
// member; `forward` is const and only reads them.
class DiffusionTransformer final : public TorchDit {
 public:
  static std::expected<std::unique_ptr<DiffusionTransformer>, TensorError> load(
      const Weights& weights, const DitConfig& config);

  // Takes host arrays and returns one. The latent and the prompt embedding are brought to the
  // weights' type, while the times and seconds stay in f32. The latent's rank is checked here
  // because `run` transposes it and reads its batch without looking; the prompt's rank is checked
  // in `run`.
  std::expected<HostArray, TensorError> forward(
      const HostArray& x, const HostArray& cross_cond, std::span<const float> t,
      std::span<const float> seconds_start, std::span<const float> seconds_total) const override {
    // Refused before any conversion or weight is touched.
    if (x.shape.size() != 3) return std::unexpected(dit_rank_error(x.shape, 3));
    // Per call and per thread: concurrent generations share nothing but the weights.
    c10::InferenceMode inference;
    return torch_guarded<HostArray>([&]() -> std::expected<HostArray, TensorError> {
      VORNEK_TRY_VALUE(latent, dit_tensor_of_host(x, "the latent", dtype_));
      VORNEK_TRY_VALUE(cond, dit_tensor_of_host(cross_cond, "the prompt embedding", dtype_));
      VORNEK_TRY_VALUE(y, run(*latent, *cond, dit_scalars(t), dit_scalars(seconds_start),
                              dit_scalars(seconds_total)));
      return tensor::torch_side::host_of_tensor(*y);
    });
  }

 private:
  // One value per batch item becomes one vector of model width: [n] is unsqueezed to [n, 1] to
  // match the single input feature, the Fourier features make it [n, features], and the two linear
  // layers with a SiLU between them make it [n, dim]. The features are computed in f32 even when
  // the weights are in a narrower type.
  at::Tensor timestep_embedding(const at::Tensor& v) const {
    const at::Tensor f = timestep_features_.forward(v.unsqueeze(1).to(at::kFloat));
    return to_timestep_embed_2_(at::silu(to_timestep_embed_0_(f)));
  }

  // Without the size check torch would broadcast a list of one: 4 diffusion times with 1 start
  // second would quietly share that second instead of being refused.
  std::expected<at::Tensor, TensorError> global_embedding(const at::Tensor& t,
                                                          const at::Tensor& start,
                                                          const at::Tensor& total) const {
    // The three are summed element by element: one value of each per batch item.
    if (t.size(0) != start.size(0) || t.size(0) != total.size(0)) {
      return std::unexpected(TensorError::shape(fmt::format(
          "cannot sum the embeddings of {} diffusion times, {} start seconds and {} total seconds",
          t.size(0), start.size(0), total.size(0))));
    }
    return timestep_embedding(t) + timestep_embedding(start) + timestep_embedding(total);
  }

  // Runs the network on a latent of [batch, channels, length] and returns the same shape. `x` is
  // taken by value because each step rebinds it.
  std::expected<at::Tensor, TensorError> run(at::Tensor x, const at::Tensor& cross_cond,
                                             const at::Tensor& t, const at::Tensor& start,
                                             const at::Tensor& total) const {
    if (cross_cond.dim() != 3) return std::unexpected(dit_rank_error(cross_cond.sizes(), 3));
    auto g = global_embedding(t, start, total);
    if (!g) return g;
    const std::int64_t batch = x.size(0);
    // A batch of 1 in either condition would otherwise broadcast over the whole latent batch and
    // give a result without an error.
    if (g->size(0) != batch || cross_cond.size(0) != batch) {
      return std::unexpected(TensorError::shape(
          fmt::format("latent batch {} does not match prompt batch {} and time batch {}", batch,
                      cross_cond.size(0), g->size(0))));
    }
    // Channels go last, [2, 64, 1024] becoming [2, 1024, 64], because the linear layers act on the
    // last dimension. A kernel-1 convolution is then the same as a linear map applied at each
    // position.
    x = x.transpose(1, 2).contiguous();
    // Added to its own input, which is why this layer keeps the channel count.
    x = x + preprocess_conv_(x);
    x = project_in_(x);
    // Computed once outside the loop, since it depends on the prompt alone; every layer attends to
    // the same tensor.
    const at::Tensor c = to_cond_embed_2_(at::silu(to_cond_embed_0_(cross_cond)));
    for (const DitLayer& layer : layers_) {
      // The names must follow the chunk order of the modulation weights: scale, shift, gate for
      // the self-attention, then the same for the feed-forward. `modulate` takes shift before
      // scale, so the arguments below are in the other order. All six are tensors, and a swap
      // would compile and run.
      const auto [scale_self, shift_self, gate_self, scale_ff, shift_ff, gate_ff] =
          layer.modulation.forward(*g);
      // Self-attention reads no context and is the only step that gets the rotary table.
      auto h = layer.self_attn.forward(modulate(layer.pre_norm.forward(x), shift_self, scale_self),
                                       nullptr, &rotary_);
      if (!h) return h;
      // The gate works in reverse: the factor is sigmoid(1 - gate), so a gate of 0 lets through
      // about 0.73 of the result and a large positive gate closes the branch.
      x = x + *h * at::sigmoid(at::ones_like(gate_self) - gate_self);
      // No rotary table here: its rows stand for positions in the latent, not in the prompt.
      auto crossed = layer.cross_attn.forward(layer.cross_attend_norm.forward(x), &c, nullptr);
      if (!crossed) return crossed;
      x = x + *crossed;
      // Normalises `x` after both attentions were added, so the order of the three steps is part
      // of the model.
      const at::Tensor f = layer.ff.forward(modulate(layer.ff_norm.forward(x), shift_ff, scale_ff));
      x = x + f * at::sigmoid(at::ones_like(gate_ff) - gate_ff);
    }
    // Mirrors the entry: back to the latent's channels, a residual kernel-1 convolution, then
    // channels before length again.
    at::Tensor y = project_out_(x);
    y = y + postprocess_conv_(y);
    return y.transpose(1, 2).contiguous();
  }

  DitLinear preprocess_conv_, postprocess_conv_, project_in_, project_out_;
  // In checkpoint order, which is also the order they run in.
  std::vector<DitLayer> layers_;
  FourierFeatures timestep_features_;
  DitLinear to_timestep_embed_0_, to_timestep_embed_2_, to_cond_embed_0_, to_cond_embed_2_;
  RotaryTable rotary_;
  // The type of the loaded weights, to which the latent and prompt are converted; the initial
  // value is replaced in `load`.
  at::ScalarType dtype_ = at::kFloat;
};

// The weights are read in the order of `dit_tensors`; the first one missing or misshapen ends
// the load.
std::expected<std::unique_ptr<DiffusionTransformer>, TensorError> DiffusionTransformer::load(
    const Weights& w, const DitConfig& config) {
  // Comes first, before the sizes are used to derive shapes or to build the rotary table.
  if (auto ok = check_dit_config(config); !ok) return std::unexpected(ok.error());
  const auto dim = static_cast<std::int64_t>(config.embed_dim);
  const auto io = static_cast<std::int64_t>(config.io_channels);
  const auto c = static_cast<std::int64_t>(config.cond_token_dim);
  const auto heads = static_cast<std::int64_t>(config.num_heads);
  const auto head_dim = static_cast<std::int64_t>(config.head_dim);
  const auto inner = static_cast<std::int64_t>(config.inner());
  const auto features = static_cast<std::int64_t>(config.timestep_features_dim);
  auto m = std::make_unique<DiffusionTransformer>();
  m->dtype_ = w.dtype();
  VORNEK_TRY_ASSIGN(m->preprocess_conv_, DitLinear::load(w, "preprocess_conv", io, io));
  VORNEK_TRY_ASSIGN(m->postprocess_conv_, DitLinear::load(w, "postprocess_conv", io, io));
  // DitLinear::load takes the output width before the input width: project_in goes from io to dim,
  // project_out from dim to io.
  VORNEK_TRY_ASSIGN(m->project_in_, DitLinear::load(w, "transformer.project_in", dim, io));
  VORNEK_TRY_ASSIGN(m->project_out_, DitLinear::load(w, "transformer.project_out", io, dim));
  const Weights layers = w.push("transformer.layers");
  // Layer i is read under "transformer.layers.i", so the depth must not exceed the number of
  // layers in the checkpoint, or the first missing tensor ends the load.
  for (std::size_t i = 0; i < config.depth; ++i) {
    const Weights lw = layers.push(std::to_string(i));
    DitLayer l;
    VORNEK_TRY_ASSIGN(l.pre_norm, GammaLayerNorm::load(dim, k_dit_norm_eps, lw.push("pre_norm")));
    VORNEK_TRY_ASSIGN(l.self_attn, Attention::new_self(dim, heads, head_dim, config.qk_norm,
                                                       lw.push("self_attn")));
    VORNEK_TRY_ASSIGN(l.cross_attend_norm,
                      GammaLayerNorm::load(dim, k_dit_norm_eps, lw.push("cross_attend_norm")));
    VORNEK_TRY_ASSIGN(l.cross_attn, Attention::new_cross(dim, c, heads, head_dim, config.qk_norm,
                                                         lw.push("cross_attn")));
    VORNEK_TRY_ASSIGN(l.ff_norm, GammaLayerNorm::load(dim, k_dit_norm_eps, lw.push("ff_norm")));
    VORNEK_TRY_ASSIGN(l.ff, FeedForward::load(dim, inner, lw.push("ff")));
    // Read from the layer's own scope, with the submodule index as part of the name.
    VORNEK_TRY_ASSIGN(l.modulation, AdaLayerNorm::load(dim, "to_scale_shift_gate.1", lw));
    m->layers_.push_back(std::move(l));
  }
  VORNEK_TRY_ASSIGN(m->timestep_features_,
                    FourierFeatures::load(1, features, w.push("timestep_features")));
  VORNEK_TRY_ASSIGN(m->to_timestep_embed_0_,
                    DitLinear::load(w, "to_timestep_embed.0", dim, features, true));
  VORNEK_TRY_ASSIGN(m->to_timestep_embed_2_,
                    DitLinear::load(w, "to_timestep_embed.2", dim, dim, true));
  VORNEK_TRY_ASSIGN(m->to_cond_embed_0_, DitLinear::load(w, "to_cond_embed.0", c, c));
  VORNEK_TRY_ASSIGN(m->to_cond_embed_2_, DitLinear::load(w, "to_cond_embed.2", c, c));
  // Computed from the configuration, not read from the weights. It has max_positions rows, so a
  // longer latent makes the self-attention fail.
  VORNEK_TRY_ASSIGN(m->rotary_, RotaryTable::build(static_cast<std::int64_t>(config.max_positions),
                                                   static_cast<std::int64_t>(config.rope_dim())));
  return m;
}

}  // namespace

// Builds the model from the tensors under `scope`. The guard covers the whole load, because
// reading weights and building the table both run torch operations.
std::expected<std::unique_ptr<TorchDit>, TensorError> build_dit_model(const DitConfig& config,
                                                                      const WeightMapImpl& weights,
                                                                      std::string_view scope) {
  return torch_guarded<std::unique_ptr<TorchDit>>(
      [&]() -> std::expected<std::unique_ptr<TorchDit>, TensorError> {
        auto model = DiffusionTransformer::load(Weights(weights, std::string(scope)), config);
        if (!model) return std::unexpected(std::move(model.error()));
        return std::unique_ptr<TorchDit>(std::move(*model));
      });
}

}  // namespace vornek::audio::music::torch_side
