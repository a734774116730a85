// The EnCodec decoder on libtorch: the codebooks' vectors summed over the codebooks, a
// convolution to the widest level, a two-layer LSTM added back onto its input, then per
// upsampling ratio an ELU, a transposed convolution halving the width and ELU residual blocks,
// and a last convolution to the audio channels. No squashing at the end: the codec's output is
// the waveform as trained.

#include "audio/music/torch/encodec.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/try.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

using tensor::TensorError;
using Kind = EncodecLayer::Kind;

// Reads the three tensors of a weight-normalised convolution under `conv` and folds them into one
// weight, so running it needs no norm. The checkpoint's first axis is the output channels of a
// plain convolution but the input channels of a transposed one: a transposed layer from 128 to 64
// channels has `weight_v` [128, 64, kernel] and `weight_g` [128, 1, 1]. The bias is [out] in both
// cases.
std::expected<EncodecConvWeights, TensorError> load_encodec_conv(const Weights& scope,
                                                                 const EncodecConv& shape) {
  const Weights w = scope.push("conv");
  const std::int64_t first = shape.transposed ? shape.in : shape.out;
  const std::int64_t second = shape.transposed ? shape.out : shape.in;
  VORNEK_TRY_VALUE(gain, w.get({first, 1, 1}, "weight_g"));
  VORNEK_TRY_VALUE(direction, w.get({first, second, shape.kernel}, "weight_v"));
  VORNEK_TRY_VALUE(bias, w.get({shape.out}, "bias"));
  return EncodecConvWeights{shape, encodec_weight_norm(*gain, *direction), bias->to(at::kFloat)};
}

// Collects the flat parameter list that at::lstm walks by position, so the push order is part of
// the contract: four tensors for layer 0, then four for layer 1. The factor 4 is the LSTM's gates
// stacked in one matrix. Input and hidden width are the same, which both the stacking of layers
// and the sum in encodec_lstm need.
std::expected<std::vector<at::Tensor>, TensorError> load_encodec_lstm(const Weights& scope,
                                                                      const EncodecLayer& layer) {
  const Weights w = scope.push("lstm");
  const std::int64_t width = layer.lstm_width;
  std::vector<at::Tensor> params;
  for (std::int64_t n = 0; n < layer.lstm_layers; ++n) {
    const std::pair<std::string, std::vector<std::int64_t>> names[] = {
        {fmt::format("weight_ih_l{}", n), {4 * width, width}},
        {fmt::format("weight_hh_l{}", n), {4 * width, width}},
        {fmt::format("bias_ih_l{}", n), {4 * width}},
        {fmt::format("bias_hh_l{}", n), {4 * width}},
    };
    for (const auto& [name, shape] : names) {
      VORNEK_TRY_VALUE(t, w.get(shape, name));
      params.push_back(t->to(at::kFloat).contiguous());
    }
  }
  return params;
}

// `layer.index` is the module's position in the checkpoint's stack, so it is used as the name;
// modules without weights still take up an index there.
std::expected<EncodecStep, TensorError> load_encodec_step(const Weights& stack,
                                                          const EncodecLayer& layer) {
  const Weights scope = stack.push(std::to_string(layer.index));
  EncodecStep step;
  step.kind = layer.kind;
  switch (layer.kind) {
    case Kind::Conv:
    case Kind::TransposedConv:
      VORNEK_TRY_ASSIGN(step.conv, load_encodec_conv(scope, layer.conv));
      break;
    case Kind::Residual:
      // The residual block's two convolutions sit at places 1 and 3 of `block`; the ELUs that
      // encodec_residual applies before each of them have no weights to read.
      VORNEK_TRY_ASSIGN(step.conv, load_encodec_conv(scope.push("block.1"), layer.conv));
      VORNEK_TRY_ASSIGN(step.back, load_encodec_conv(scope.push("block.3"), layer.back));
      break;
    case Kind::Lstm:
      VORNEK_TRY_ASSIGN(step.lstm, load_encodec_lstm(scope, layer));
      step.lstm_layers = layer.lstm_layers;
      break;
    case Kind::Elu:
      break;
  }
  return step;
}

// Keeps the order of `layers`, which is the order decode runs the steps in. The first step that
// fails to load ends the whole stack.
std::expected<std::vector<EncodecStep>, TensorError> load_encodec_stack(
    const Weights& stack, const std::vector<EncodecLayer>& layers) {
  std::vector<EncodecStep> steps;
  for (const EncodecLayer& layer : layers) {
    VORNEK_TRY_VALUE(step, load_encodec_step(stack, layer));
    steps.push_back(std::move(*step));
  }
  return steps;
}

// The encoder never runs: its weights are read as stored, for the check and nothing else.
std::expected<std::vector<at::Tensor>, TensorError> load_encodec_encoder(
    const Weights& scope, const EncodecConfig& config) {
  std::vector<at::Tensor> held;
  for (const tensor::TensorSpec& t : encodec_tensors(config)) {
    if (!t.name.starts_with("encoder.")) continue;
    VORNEK_TRY_VALUE(w, scope.get(t.shape, t.name));
    held.push_back(std::move(*w));
  }
  return held;
}

// The states start at zero and the final ones are dropped, so nothing carries over from one call
// to the next: a clip decoded in two pieces differs from the same clip decoded whole.
at::Tensor encodec_lstm(const at::Tensor& x, const EncodecStep& step) {
  // [B, C, T] → [T, B, C], the library's sequence-first layout.
  const at::Tensor seq = x.permute({2, 0, 1}).contiguous();
  const std::int64_t width = x.size(1);
  const at::Tensor zeros = at::zeros({step.lstm_layers, x.size(0), width}, x.options());
  const auto [y, h, c] = at::lstm(seq, {zeros, zeros}, step.lstm, /*has_biases=*/true,
                                  step.lstm_layers, /*dropout=*/0.0, /*train=*/false,
                                  /*bidirectional=*/false, /*batch_first=*/false);
  // `seq` is still in the sequence-first layout here, so the input is added before the permutation
  // back to [B, C, T].
  return (y + seq).permute({1, 2, 0});
}

// The sum needs both convolutions to keep the length, which encodec_conv does at stride 1.
at::Tensor encodec_residual(const at::Tensor& x, const EncodecStep& step) {
  return x + encodec_conv(at::elu(encodec_conv(at::elu(x), step.conv)), step.back);
}

}  // namespace

// Axis 0 is the one that keeps a norm per entry, matching the [first, 1, 1] shape of `gain`.
at::Tensor encodec_weight_norm(const at::Tensor& gain, const at::Tensor& direction) {
  return tensor::torch_side::weight_norm(gain, direction, 0);
}

// With length 10, kernel 8 and stride 4, the padding is 4 and `extra` is 12 − 10 = 2. The input
// grows to 10 + 4 + 2 = 16 samples, which hold (16 − 8) / 4 + 1 = 3 windows, the ceiling of 10 /
// 4.
at::Tensor encodec_conv(const at::Tensor& x, const EncodecConvWeights& conv) {
  const EncodecConv& s = conv.shape;
  // The span of the dilated kernel: 3 taps at dilation 2 reach over 5 samples.
  const std::int64_t kernel = (s.kernel - 1) * s.dilation + 1;
  const std::int64_t padding = kernel - s.stride;
  const std::int64_t length = x.size(-1);
  // Enough on the right for the last window to be whole: ceil(length / stride) windows.
  const std::int64_t extra = (length + s.stride - 1) / s.stride * s.stride - length;
  // An odd padding puts its spare sample on the left: 3 splits into 2 left and 1 right.
  const std::int64_t right = padding / 2;
  const std::int64_t left = padding - right;
  const at::Tensor padded =
      left + right + extra > 0 ? at::replication_pad1d(x, {left, right + extra}) : x;
  // The edges were already repeated above; padding by the convolution itself would add zeros and
  // lengthen the output.
  const std::int64_t padded_already = 0;
  return at::conv1d(padded, conv.weight, conv.bias, {s.stride}, {padded_already}, {s.dilation});
}

// The raw output has (T − 1) · stride + kernel samples, which is kernel − stride too many. For T =
// 10, kernel 8 and stride 4 that is 44, and cutting 2 from each end leaves 40 = 10 · 4.
at::Tensor encodec_conv_transposed(const at::Tensor& x, const EncodecConvWeights& conv) {
  const EncodecConv& s = conv.shape;
  const at::Tensor y = at::conv_transpose1d(x, conv.weight, conv.bias, {s.stride});
  const std::int64_t padding = s.kernel - s.stride;
  const std::int64_t right = padding / 2;
  const std::int64_t left = padding - right;
  return y.narrow(-1, left, y.size(-1) - left - right);
}

std::expected<EncodecCodec, TensorError> EncodecCodec::load(const Weights& scope,
                                                            const EncodecConfig& config) {
  if (auto ok = check_encodec_config(config); !ok) return std::unexpected(std::move(ok.error()));
  EncodecCodec codec;
  codec.config_ = config;
  VORNEK_TRY_ASSIGN(codec.encoder_, load_encodec_encoder(scope, config));
  VORNEK_TRY_ASSIGN(codec.decoder_, load_encodec_stack(scope.push("decoder.layers"),
                                                       encodec_decoder_layers(config)));
  // Codebook k lands at index k, the index decode uses for row k of the codes.
  for (std::int64_t k = 0; k < config.num_codebooks; ++k) {
    VORNEK_TRY_VALUE(embed, scope.push(fmt::format("quantizer.layers.{}.codebook", k))
                                .get({config.codebook_size, config.codebook_dim}, "embed"));
    codec.codebooks_.push_back(embed->to(at::kFloat).contiguous());
  }
  return codec;
}

// Loops over the codebooks present in `codes`, so fewer than were loaded also decode, to a coarser
// sum; one too many makes `.at` throw.
at::Tensor EncodecCodec::decode(const at::Tensor& codes) const {
  const std::int64_t batch = codes.size(0);
  const std::int64_t frames = codes.size(2);
  at::Tensor x = at::zeros({batch, frames, config_.codebook_dim}, at::kFloat);
  for (std::int64_t k = 0; k < codes.size(1); ++k) {
    x = x +
        at::embedding(codebooks_.at(static_cast<std::size_t>(k)), codes.select(1, k).to(at::kLong));
  }
  // The embeddings put the channels last, while the convolutions expect [B, C, T].
  x = x.transpose(1, 2);
  for (const EncodecStep& step : decoder_) {
    switch (step.kind) {
      case Kind::Conv:
        x = encodec_conv(x, step.conv);
        break;
      case Kind::TransposedConv:
        x = encodec_conv_transposed(x, step.conv);
        break;
      case Kind::Residual:
        x = encodec_residual(x, step);
        break;
      case Kind::Lstm:
        x = encodec_lstm(x, step);
        break;
      case Kind::Elu:
        x = at::elu(x);
        break;
    }
  }
  return x;
}

}  // namespace vornek::audio::music::torch_side
