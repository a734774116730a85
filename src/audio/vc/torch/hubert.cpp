// HuBERT-base on libtorch. The front end turns the waveform into 512-channel frames (seven
// unpadded convolutions, a 32-group norm after the first, exact GELU after each); a norm and a
// projection bring them to the model width; a grouped convolution over time adds the positional
// term; then twelve transformer layers that normalise before attention and before the
// feed-forward block and never after the sums. No mask: every frame sees every other.

#include "audio/vc/torch/hubert.hpp"

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/vc/hubert_layout.hpp"
#include "audio/vc/torch/models.hpp"
#include "tensor/torch/model_parts.hpp"
#include "tensor/torch/layer_norm.hpp"

namespace vornek::audio::vc::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::torch_guarded;
using tensor::torch_side::WeightReader;
using tensor::torch_side::Weights;

using HubertNorm = tensor::torch_side::LayerNormWeights;

struct HubertLinear {
  at::Tensor weight, bias;
};

// One transformer layer's weights, filled by read_layer and used by encode and attend.
struct HubertLayer {
  HubertNorm attention_norm;
  //! q, k and v stacked into one (3 · 768, 768) projection: one matrix product per layer.
  HubertLinear qkv;
  HubertLinear out;
  HubertNorm feed_forward_norm;
  HubertLinear fc1, fc2;
};

// For 64-wide heads this is 0.125. It keeps the dot products from growing with the head width and
// pushing the softmax towards a single frame.
const double k_attention_scale = 1.0 / std::sqrt(static_cast<double>(kHubertHeadWidth));

// "none" selects the erf form; the tanh approximation would give slightly different values.
at::Tensor exact_gelu(const at::Tensor& x) {
  return at::gelu(x, "none");
}

at::Tensor normalise(const at::Tensor& x, const HubertNorm& norm) {
  return tensor::torch_side::layer_norm(x, norm, kHubertNormEpsilon);
}

at::Tensor apply(const at::Tensor& x, const HubertLinear& linear) {
  return at::linear(x, linear.weight, linear.bias);
}

// read_hubert fills the public fields once while loading; forward only reads them.
class HubertNet final : public HubertNetwork {
 public:
  std::vector<at::Tensor> front_end;  //!< one weight per layer of kHubertFrontEnd
  HubertNorm front_end_norm;          //!< after layer 0 only
  HubertNorm feature_norm;
  HubertLinear feature_projection;
  at::Tensor positional_weight, positional_bias;
  HubertNorm encoder_norm;
  std::vector<HubertLayer> layers;

  // Runs in two guarded stages so that their failures stay distinct: one in the convolutions, such
  // as a waveform too short for the unpadded kernels, becomes an inference error with a text,
  // while one in the encoder or the copy to the host is passed on as a tensor error.
  std::expected<HostTensor, HubertError> forward(std::span<const float> samples) const override {
    const c10::InferenceMode inference;
    auto features = torch_guarded<at::Tensor>([&] { return extract(samples); });
    if (!features) {
      return std::unexpected(
          HubertError::inference("hubert forward: " + features.error().message()));
    }
    auto hidden = torch_guarded<HostTensor>(
        [&] { return tensor::torch_side::host_of_tensor(encode(*features)); });
    if (!hidden) return std::unexpected(HubertError::tensor(hidden.error()));
    return std::move(*hidden);
  }

 private:
  // (1, 512, T) frames of the waveform.
  at::Tensor extract(std::span<const float> samples) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    // from_blob borrows the caller's samples without copying, so they must stay alive through the
    // first convolution, whose result is a new tensor. The const_cast only satisfies the
    // signature; nothing writes through x.
    at::Tensor x = at::from_blob(const_cast<float*>(samples.data()), {1, 1, n}, at::kFloat);
    for (std::size_t i = 0; i < front_end.size(); ++i) {
      // Without padding, n steps become floor((n - kernel) / stride) + 1: a kernel of 10 with
      // stride 5 would turn 16000 samples into 3199 steps. These convolutions have no bias.
      x = at::conv1d(x, front_end[i], {}, {kHubertFrontEnd[i].stride});
      if (i == 0) {
        // The statistics run over the whole length as well as each group's 16 channels, so every
        // frame depends on the entire waveform, and converting it in pieces gives other values
        // than converting it at once.
        x = at::group_norm(x, kHubertFrontEndNormGroups, front_end_norm.weight, front_end_norm.bias,
                           kHubertNormEpsilon);
      }
      x = exact_gelu(x);
    }
    return x;
  }

  at::Tensor encode(const at::Tensor& frames) const {
    // The norm and the projection work on the last dimension, so channels move there first: (1,
    // 512, T) becomes (1, T, 512), then (1, T, 768).
    at::Tensor x = apply(normalise(frames.transpose(1, 2), feature_norm), feature_projection);
    x = x + positional(x);
    x = normalise(x, encoder_norm);
    for (const HubertLayer& layer : layers) {
      x = x + apply(attend(normalise(x, layer.attention_norm), layer), layer.out);
      // Reads the x that the attention sum above has just updated, so the two steps can't be
      // swapped or run side by side.
      x = x + apply(exact_gelu(apply(normalise(x, layer.feed_forward_norm), layer.fc1)), layer.fc2);
    }
    return x;
  }

  // The even kernel over a padding of half its length gives one step more than the input: the
  // last is dropped.
  at::Tensor positional(const at::Tensor& x) const {
    const std::int64_t frames = x.size(1);
    const at::Tensor p = at::conv1d(x.transpose(1, 2), positional_weight, positional_bias, {1},
                                    {kHubertPositionalKernel / 2}, {1}, kHubertPositionalGroups);
    // With the extra step dropped, output t covers inputs t - K/2 to t + K/2 - 1 for a kernel of
    // length K, and the sum in encode gets matching lengths.
    return exact_gelu(p).narrow(2, 0, frames).transpose(1, 2);
  }

  // (1, T, 768) → (1, T, 768): the heads' weighted values, merged, before the output projection.
  static at::Tensor attend(const at::Tensor& h, const HubertLayer& layer) {
    const std::int64_t frames = h.size(1);
    // (1, T, 3, heads, 64) → (3, 1, heads, T, 64)
    const at::Tensor qkv = apply(h, layer.qkv)
                               .view({1, frames, 3, kHubertHeadCount, kHubertHeadWidth})
                               .permute({2, 0, 3, 1, 4});
    const at::Tensor q = qkv[0], k = qkv[1], v = qkv[2];
    // One T × T table per head, so memory grows with the square of the length. Softmax over the
    // last axis makes each frame's weights sum to 1. Scaling in place is fine because the product
    // is a fresh temporary.
    const at::Tensor weights =
        at::softmax(at::matmul(q, k.transpose(-1, -2)).mul_(k_attention_scale), -1);
    // The transpose leaves the heads non-contiguous, which view would reject; reshape copies when
    // it has to.
    return at::matmul(weights, v).transpose(1, 2).reshape({1, frames, kHubertWidth});
  }
};

// A read that fails is remembered by the reader, so the read functions carry on and read_hubert
// checks once at the end.
HubertNorm read_norm(WeightReader& r, const Weights& scope, std::int64_t width) {
  return {r.get(scope, {width}, "weight"), r.get(scope, {width}, "bias")};
}

HubertLinear read_linear(WeightReader& r, const Weights& scope, std::int64_t out, std::int64_t in) {
  return {r.get(scope, {out, in}, "weight"), r.get(scope, {out}, "bias")};
}

// The first kernel takes the single waveform channel, (512, 1, K), and the later ones (512, 512,
// K).
void read_front_end(WeightReader& r, const Weights& root, HubertNet& net) {
  const Weights layers = root.push("feature_extractor.conv_layers");
  std::int64_t in = 1;
  for (std::size_t i = 0; i < kHubertFrontEnd.size(); ++i) {
    const Weights layer = layers.push(std::to_string(i));
    net.front_end.push_back(
        r.get(layer.push("0"), {kHubertFrontEndWidth, in, kHubertFrontEnd[i].kernel}, "weight"));
    if (i == 0) net.front_end_norm = read_norm(r, layer.push("2"), kHubertFrontEndWidth);
    in = kHubertFrontEndWidth;
  }
}

// Checkpoints store the gain either as the (1, 1, K) weight-norm parameter or flattened to (K);
// when neither reads, the error is the flat read's.
at::Tensor read_positional_gain(WeightReader& r, const Weights& conv) {
  // Asks the scope directly, not the reader, so that a miss on this shape isn't recorded as a
  // failure before the flat one is tried.
  if (auto gain = conv.get({1, 1, kHubertPositionalKernel}, "weight_g")) return *gain;
  const at::Tensor flat = r.get(conv, {kHubertPositionalKernel}, "weight_g");
  return flat.defined() ? flat.view({1, 1, kHubertPositionalKernel}) : flat;
}

void read_positional(WeightReader& r, const Weights& root, HubertNet& net) {
  const Weights conv = root.push("encoder.pos_conv.0");
  const at::Tensor direction =
      r.get(conv, {kHubertWidth, kHubertWidth / kHubertPositionalGroups, kHubertPositionalKernel},
            "weight_v");
  const at::Tensor gain = r.failed() ? at::Tensor() : read_positional_gain(r, conv);
  net.positional_bias = r.get(conv, {kHubertWidth}, "bias");
  // The gain and direction are combined once here, so forward convolves with a finished kernel.
  // After a failed read they may be undefined, and combining them would raise a second error over
  // the reader's.
  if (!r.failed()) net.positional_weight = hubert_positional_weight(gain, direction);
}

HubertLayer read_layer(WeightReader& r, const Weights& scope) {
  const Weights attention = scope.push("self_attn");
  HubertLinear q = read_linear(r, attention.push("q_proj"), kHubertWidth, kHubertWidth);
  HubertLinear k = read_linear(r, attention.push("k_proj"), kHubertWidth, kHubertWidth);
  HubertLinear v = read_linear(r, attention.push("v_proj"), kHubertWidth, kHubertWidth);
  HubertLayer layer;
  layer.out = read_linear(r, attention.push("out_proj"), kHubertWidth, kHubertWidth);
  layer.attention_norm = read_norm(r, scope.push("self_attn_layer_norm"), kHubertWidth);
  layer.fc1 = read_linear(r, scope.push("fc1"), kHubertFeedForwardWidth, kHubertWidth);
  layer.fc2 = read_linear(r, scope.push("fc2"), kHubertWidth, kHubertFeedForwardWidth);
  layer.feed_forward_norm = read_norm(r, scope.push("final_layer_norm"), kHubertWidth);
  if (!r.failed()) {
    // Stacking along the first dimension gives a (2304, 768) weight and 2304 biases. The order q,
    // k, v must match the way attend splits the result.
    layer.qkv = {at::cat({q.weight, k.weight, v.weight}).contiguous(),
                 at::cat({q.bias, k.bias, v.bias}).contiguous()};
  }
  return layer;
}

std::expected<std::unique_ptr<HubertNetwork>, TensorError> read_hubert(const Weights& root) {
  auto net = std::make_unique<HubertNet>();
  WeightReader r;
  read_front_end(r, root, *net);
  net->feature_norm = read_norm(r, root.push("layer_norm"), kHubertFrontEndWidth);
  net->feature_projection =
      read_linear(r, root.push("post_extract_proj"), kHubertWidth, kHubertFrontEndWidth);
  read_positional(r, root, *net);
  net->encoder_norm = read_norm(r, root.push("encoder.layer_norm"), kHubertWidth);
  const Weights layers = root.push("encoder.layers");
  for (std::int64_t l = 0; l < kHubertLayerCount; ++l) {
    net->layers.push_back(read_layer(r, layers.push(std::to_string(l))));
  }
  // A partly filled network is dropped here and never reaches the caller.
  if (r.failed()) return std::unexpected(std::move(*r.failed()));
  return net;
}

}  // namespace

// The gain holds one value per kernel position, hence dimension 2: a position whose direction
// slice has norm 4 and gain 2 is halved.
at::Tensor hubert_positional_weight(const at::Tensor& gain, const at::Tensor& direction) {
  return tensor::torch_side::weight_norm(gain, direction, 2);
}

std::expected<std::unique_ptr<HubertNetwork>, HubertError> build_hubert_model(
    const WeightMapImpl& weights) {
  // Errors thrown by libtorch and those returned by read_hubert both arrive in built as a
  // TensorError, so one check covers them.
  auto built = torch_guarded<std::unique_ptr<HubertNetwork>>([&] {
    const at::NoGradGuard no_grad;
    return read_hubert(Weights(weights, ""));
  });
  if (!built) return std::unexpected(HubertError::tensor(built.error()));
  return std::move(*built);
}

}  // namespace vornek::audio::vc::torch_side
