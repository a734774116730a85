// The Oobleck autoencoder on libtorch: snake-activated residual convolutions around strided
// resampling, from the latent sequence back to the waveform. The encoder is loaded with the
// decoder, so that a checkpoint missing any of its tensors is refused, but nothing runs it.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "audio/music/oobleck_config.hpp"
#include "audio/music/torch/models.hpp"
#include "tensor/torch/conv1d.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::torch_guarded;

using OobleckConv = tensor::torch_side::Conv1dWeights;

struct OobleckUnit {
  at::Tensor snake1;
  OobleckConv conv1;
  at::Tensor snake2;
  OobleckConv conv2;
};

struct OobleckEncoderBlock {
  std::vector<OobleckUnit> units;
  at::Tensor snake;
  OobleckConv conv;
};

struct OobleckDecoderBlock {
  at::Tensor snake;
  OobleckConv conv;  // transposed
  std::vector<OobleckUnit> units;
};

struct OobleckEncoder {
  OobleckConv pre_conv;
  std::vector<OobleckEncoderBlock> blocks;
  OobleckUnit post_block;
  at::Tensor post_snake;
  OobleckConv final_conv;
};

struct OobleckDecoder {
  OobleckConv pre_conv;
  OobleckUnit pre_block;
  std::vector<OobleckDecoderBlock> blocks;
  at::Tensor post_snake;
  OobleckConv final_conv;
};

std::int64_t oobleck_size(std::size_t n) {
  return static_cast<std::int64_t>(n);
}

// The readers below follow the order of oobleck_tensors, which is the order missing tensors
// are reported in.

std::expected<at::Tensor, TensorError> load_oobleck_snake(const Weights& w, std::int64_t c) {
  return w.get({1, c, 1}, "alpha");
}

struct OobleckConvShape {
  std::int64_t in, out, kernel;
  std::int64_t stride = 1, padding = 0, dilation = 1;
  bool transposed = false;
};

std::expected<OobleckConv, TensorError> load_oobleck_conv(const Weights& w,
                                                          const OobleckConvShape& s) {
  auto weight = s.transposed ? w.get({s.in, s.out, s.kernel}, "weight")
                             : w.get({s.out, s.in, s.kernel}, "weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  auto bias = w.get({s.out}, "bias");
  if (!bias) return std::unexpected(std::move(bias.error()));
  return OobleckConv{std::move(*weight), std::move(*bias), s.stride, s.padding, s.dilation};
}

std::expected<OobleckUnit, TensorError> load_oobleck_unit(const Weights& w, std::int64_t c,
                                                          std::int64_t dilation) {
  OobleckUnit u;
  auto snake1 = load_oobleck_snake(w.push("snake1"), c);
  if (!snake1) return std::unexpected(std::move(snake1.error()));
  u.snake1 = std::move(*snake1);
  auto conv1 = load_oobleck_conv(
      w.push("conv1"),
      {.in = c, .out = c, .kernel = 7, .padding = 3 * dilation, .dilation = dilation});
  if (!conv1) return std::unexpected(std::move(conv1.error()));
  u.conv1 = std::move(*conv1);
  auto snake2 = load_oobleck_snake(w.push("snake2"), c);
  if (!snake2) return std::unexpected(std::move(snake2.error()));
  u.snake2 = std::move(*snake2);
  auto conv2 = load_oobleck_conv(w.push("conv2"), {.in = c, .out = c, .kernel = 1});
  if (!conv2) return std::unexpected(std::move(conv2.error()));
  u.conv2 = std::move(*conv2);
  return u;
}

// res1, res2, … of a block: one residual unit per dilation.
std::expected<std::vector<OobleckUnit>, TensorError> load_oobleck_units(const Weights& block,
                                                                        const OobleckConfig& config,
                                                                        std::int64_t c) {
  std::vector<OobleckUnit> units;
  for (std::size_t k = 0; k < config.dilations.size(); ++k) {
    auto unit = load_oobleck_unit(block.push(fmt::format("res{}", k + 1)), c,
                                  oobleck_size(config.dilations[k]));
    if (!unit) return std::unexpected(std::move(unit.error()));
    units.push_back(std::move(*unit));
  }
  return units;
}

// The resampling convolution between two levels: kernel 2·s, stride s, padding s − ⌊s/2⌋.
OobleckConvShape oobleck_resampling(std::int64_t in, std::int64_t out, std::int64_t s,
                                    bool transposed) {
  return {.in = in,
          .out = out,
          .kernel = 2 * s,
          .stride = s,
          .padding = s - s / 2,
          .transposed = transposed};
}

std::expected<OobleckEncoder, TensorError> load_oobleck_encoder(const Weights& w,
                                                                const OobleckConfig& config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const auto& ch = config.channels;
  const std::int64_t last = oobleck_size(ch.back());
  OobleckEncoder e;
  auto pre = load_oobleck_conv(w.push("pre_conv"), {.in = oobleck_size(config.audio_channels),
                                                    .out = oobleck_size(ch.front()),
                                                    .kernel = 7,
                                                    .padding = 3});
  if (!pre) return std::unexpected(std::move(pre.error()));
  e.pre_conv = std::move(*pre);
  for (std::size_t i = 0; i < config.strides.size(); ++i) {
    const Weights bw = w.push(fmt::format("blocks.{}", i));
    const std::int64_t in = oobleck_size(ch[i]);
    OobleckEncoderBlock b;
    auto units = load_oobleck_units(bw, config, in);
    if (!units) return std::unexpected(std::move(units.error()));
    b.units = std::move(*units);
    auto snake = load_oobleck_snake(bw.push("snake"), in);
    if (!snake) return std::unexpected(std::move(snake.error()));
    b.snake = std::move(*snake);
    auto conv = load_oobleck_conv(
        bw.push("conv"),
        oobleck_resampling(in, oobleck_size(ch[i + 1]), oobleck_size(config.strides[i]), false));
    if (!conv) return std::unexpected(std::move(conv.error()));
    b.conv = std::move(*conv);
    e.blocks.push_back(std::move(b));
  }
  auto post_block = load_oobleck_unit(w.push("post_block"), last, 1);
  if (!post_block) return std::unexpected(std::move(post_block.error()));
  e.post_block = std::move(*post_block);
  auto post_snake = load_oobleck_snake(w.push("post_snake"), last);
  if (!post_snake) return std::unexpected(std::move(post_snake.error()));
  e.post_snake = std::move(*post_snake);
  auto final_conv = load_oobleck_conv(
      w.push("final_conv"),
      {.in = last, .out = 2 * oobleck_size(config.latent_dim), .kernel = 3, .padding = 1});
  if (!final_conv) return std::unexpected(std::move(final_conv.error()));
  e.final_conv = std::move(*final_conv);
  return e;
}

std::expected<OobleckDecoder, TensorError> load_oobleck_decoder(const Weights& w,
                                                                const OobleckConfig& config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const auto& ch = config.channels;
  const std::int64_t last = oobleck_size(ch.back());
  OobleckDecoder d;
  auto pre = load_oobleck_conv(
      w.push("pre_conv"),
      {.in = oobleck_size(config.latent_dim), .out = last, .kernel = 7, .padding = 3});
  if (!pre) return std::unexpected(std::move(pre.error()));
  d.pre_conv = std::move(*pre);
  auto pre_block = load_oobleck_unit(w.push("pre_block"), last, 1);
  if (!pre_block) return std::unexpected(std::move(pre_block.error()));
  d.pre_block = std::move(*pre_block);
  const std::size_t n = config.strides.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Block 0 works at the coarsest level and steps one level towards the waveform.
    const std::size_t level = n - i;
    const Weights bw = w.push(fmt::format("blocks.{}", i));
    const std::int64_t in = oobleck_size(ch[level]);
    const std::int64_t out = oobleck_size(ch[level - 1]);
    OobleckDecoderBlock b;
    auto snake = load_oobleck_snake(bw.push("snake"), in);
    if (!snake) return std::unexpected(std::move(snake.error()));
    b.snake = std::move(*snake);
    auto conv = load_oobleck_conv(
        bw.push("conv"),
        oobleck_resampling(in, out, oobleck_size(config.strides[level - 1]), true));
    if (!conv) return std::unexpected(std::move(conv.error()));
    b.conv = std::move(*conv);
    auto units = load_oobleck_units(bw, config, out);
    if (!units) return std::unexpected(std::move(units.error()));
    b.units = std::move(*units);
    d.blocks.push_back(std::move(b));
  }
  const std::int64_t first = oobleck_size(ch.front());
  auto post_snake = load_oobleck_snake(w.push("post_snake"), first);
  if (!post_snake) return std::unexpected(std::move(post_snake.error()));
  d.post_snake = std::move(*post_snake);
  auto final_conv = load_oobleck_conv(
      w.push("final_conv"),
      {.in = first, .out = oobleck_size(config.audio_channels), .kernel = 7, .padding = 3});
  if (!final_conv) return std::unexpected(std::move(final_conv.error()));
  d.final_conv = std::move(*final_conv);
  return d;
}

// The CPU kernels of this libtorch have no half-precision convolution, and their bf16
// transposed convolution reads its weight in the layout of an ordinary one (it refuses the
// right shape): 16-bit weights are computed with in f32, as f16 ones are in the library's
// other models.
at::ScalarType oobleck_compute_type(at::ScalarType weights) {
  return weights == at::kHalf || weights == at::kBFloat16 ? at::kFloat : weights;
}

class OobleckModel final : public TorchOobleck {
 public:
  OobleckModel(OobleckConfig config, OobleckEncoder encoder, OobleckDecoder decoder,
               at::ScalarType weights)
      : config_(std::move(config)),
        encoder_(std::move(encoder)),
        decoder_(std::move(decoder)),
        compute_(oobleck_compute_type(weights)) {}

  std::expected<HostArray, TensorError> decode(const HostArray& latents) const override {
    const auto& shape = latents.shape;
    std::int64_t count = 1;
    bool fits = shape.size() == 3;
    for (std::int64_t d : shape) fits = fits && d >= 0 && !__builtin_mul_overflow(count, d, &count);
    if (!fits || shape[1] != oobleck_size(config_.latent_dim) ||
        count != static_cast<std::int64_t>(latents.values.size())) {
      return std::unexpected(TensorError::shape(
          fmt::format("latents of shape [{}] with {} values, the autoencoder needs [B, {}, T]",
                      fmt::join(shape, ", "), latents.values.size(), config_.latent_dim)));
    }
    return torch_guarded<HostArray>([&] { return run(latents); });
  }

 private:
  // y = x + sin(α·x)² / (α + ε), ε keeping a zero α finite.
  at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha) const {
    const at::Tensor a = alpha.to(x.scalar_type());
    const at::Tensor eps = at::full({1}, 1e-9f, at::kFloat).to(x.scalar_type());
    return x + at::sin(a * x).pow(2) * at::reciprocal(a + eps);
  }

  at::Tensor conv(const at::Tensor& x, const OobleckConv& c) const {
    return at::conv1d(x, c.weight.to(compute_), c.bias.to(compute_), {c.stride}, {c.padding},
                      {c.dilation});
  }

  at::Tensor conv_transposed(const at::Tensor& x, const OobleckConv& c) const {
    return at::conv_transpose1d(x, c.weight.to(compute_), c.bias.to(compute_), {c.stride},
                                {c.padding}, {0}, 1, {c.dilation});
  }

  at::Tensor unit(const at::Tensor& x, const OobleckUnit& u) const {
    return x + conv(snake(conv(snake(x, u.snake1), u.conv1), u.snake2), u.conv2);
  }

  HostArray run(const HostArray& latents) const {
    // Per call, so that calls from several threads at once keep no autograd state.
    c10::InferenceMode inference;
    at::Tensor x =
        at::from_blob(const_cast<float*>(latents.values.data()), latents.shape, at::kFloat)
            .to(compute_);
    x = unit(conv(x, decoder_.pre_conv), decoder_.pre_block);
    for (const OobleckDecoderBlock& b : decoder_.blocks) {
      x = conv_transposed(snake(x, b.snake), b.conv);
      for (const OobleckUnit& u : b.units) x = unit(x, u);
    }
    x = at::tanh(conv(snake(x, decoder_.post_snake), decoder_.final_conv));
    return tensor::torch_side::host_of_tensor(x);
  }

  OobleckConfig config_;
  // Never run: held because the autoencoder is both halves, and its tensors are the map's own.
  OobleckEncoder encoder_;
  OobleckDecoder decoder_;
  at::ScalarType compute_;
};

}  // namespace

std::expected<std::unique_ptr<TorchOobleck>, TensorError> build_oobleck_model(
    const OobleckConfig& config, const WeightMapImpl& weights, std::string_view scope) {
  return torch_guarded<std::unique_ptr<TorchOobleck>>(
      [&]() -> std::expected<std::unique_ptr<TorchOobleck>, TensorError> {
        const Weights root(weights, std::string(scope));
        auto encoder = load_oobleck_encoder(root.push("encoder"), config);
        if (!encoder) return std::unexpected(std::move(encoder.error()));
        auto decoder = load_oobleck_decoder(root.push("decoder"), config);
        if (!decoder) return std::unexpected(std::move(decoder.error()));
        return std::make_unique<OobleckModel>(config, std::move(*encoder), std::move(*decoder),
                                              weights.dtype());
      });
}

}  // namespace vornek::audio::music::torch_side
