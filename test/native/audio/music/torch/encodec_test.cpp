// The codec's convolutions against the same computation written out with loops in double: the
// weight-normalised weight rebuilt filter by filter (input channel by input channel for the
// transposed one), the edges padded by repeating the first and last samples, the transposed
// output trimmed on both sides back to length × stride; then the whole decoder from codes to
// the waveform, layer by layer.

#include "audio/music/torch/encodec.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tensor/torch/weight_map.hpp"

namespace {

using vornek::audio::music::encodec_tensors;
using vornek::audio::music::EncodecConfig;
using vornek::audio::music::EncodecConv;
using vornek::audio::music::torch_side::encodec_conv;
using vornek::audio::music::torch_side::encodec_conv_transposed;
using vornek::audio::music::torch_side::encodec_weight_norm;
using vornek::audio::music::torch_side::EncodecCodec;
using vornek::audio::music::torch_side::EncodecConvWeights;
using vornek::tensor::TensorSpec;
using vornek::tensor::torch_side::WeightMapImpl;

struct StoredConv {
  at::Tensor gain, direction, bias;
};

// A convolution as the checkpoint holds it: gains spread around 1, so that a norm taken over
// the wrong axis shows.
StoredConv stored_conv(const EncodecConv& s, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  const std::int64_t first = s.transposed ? s.in : s.out;
  const std::int64_t second = s.transposed ? s.out : s.in;
  return {at::rand({first, 1, 1}, gen) * 2.0 + 0.25, at::randn({first, second, s.kernel}, gen),
          at::randn({s.out}, gen)};
}

// w = g · v / ‖v‖ for each slice of the first axis, in double.
std::vector<std::vector<std::vector<double>>> reference_weight(const StoredConv& c) {
  const auto v = c.direction.accessor<float, 3>();
  const auto g = c.gain.accessor<float, 3>();
  std::vector<std::vector<std::vector<double>>> w(v.size(0));
  for (std::int64_t a = 0; a < v.size(0); ++a) {
    double norm = 0;
    for (std::int64_t b = 0; b < v.size(1); ++b) {
      for (std::int64_t j = 0; j < v.size(2); ++j) norm += double(v[a][b][j]) * v[a][b][j];
    }
    norm = std::sqrt(norm);
    w[a].assign(v.size(1), std::vector<double>(v.size(2)));
    for (std::int64_t b = 0; b < v.size(1); ++b) {
      for (std::int64_t j = 0; j < v.size(2); ++j) w[a][b][j] = g[a][0][0] * v[a][b][j] / norm;
    }
  }
  return w;
}

using Signal = std::vector<std::vector<double>>;  // [channel][sample]

Signal signal_of(const at::Tensor& x) {
  const auto xs = x.accessor<float, 3>();
  Signal out(xs.size(1), std::vector<double>(xs.size(2)));
  for (std::int64_t c = 0; c < xs.size(1); ++c) {
    for (std::int64_t t = 0; t < xs.size(2); ++t) out[c][t] = xs[0][c][t];
  }
  return out;
}

// The codec's convolution: ceil(length / stride) windows over the input padded by repeating
// its first and last samples, the larger half of the padding in front.
Signal reference_conv(const StoredConv& stored, const EncodecConv& s, const Signal& x) {
  const auto w = reference_weight(stored);
  const auto b = stored.bias.accessor<float, 1>();
  const std::int64_t length = static_cast<std::int64_t>(x[0].size());
  const std::int64_t padding = (s.kernel - 1) * s.dilation + 1 - s.stride;
  const std::int64_t left = padding - padding / 2;
  const std::int64_t frames = (length + s.stride - 1) / s.stride;
  Signal y(s.out, std::vector<double>(frames));
  for (std::int64_t o = 0; o < s.out; ++o) {
    for (std::int64_t t = 0; t < frames; ++t) {
      double sum = b[o];
      for (std::int64_t i = 0; i < s.in; ++i) {
        for (std::int64_t j = 0; j < s.kernel; ++j) {
          const std::int64_t source =
              std::clamp<std::int64_t>(t * s.stride - left + j * s.dilation, 0, length - 1);
          sum += w[o][i][j] * x[i][source];
        }
      }
      y[o][t] = sum;
    }
  }
  return y;
}

// The codec's transposed convolution: every input sample spreads its kernel from sample
// · stride on, and the kernel − stride samples too many leave, the larger half off the front.
Signal reference_transposed(const StoredConv& stored, const EncodecConv& s, const Signal& x) {
  const auto w = reference_weight(stored);  // [in][out][kernel]
  const auto b = stored.bias.accessor<float, 1>();
  const std::int64_t length = static_cast<std::int64_t>(x[0].size());
  const std::int64_t left = (s.kernel - s.stride) - (s.kernel - s.stride) / 2;
  Signal y(s.out, std::vector<double>((length - 1) * s.stride + s.kernel));
  for (std::int64_t o = 0; o < s.out; ++o) {
    for (double& v : y[o]) v = b[o];
    for (std::int64_t i = 0; i < s.in; ++i) {
      for (std::int64_t l = 0; l < length; ++l) {
        for (std::int64_t j = 0; j < s.kernel; ++j) y[o][l * s.stride + j] += x[i][l] * w[i][o][j];
      }
    }
    y[o] = std::vector<double>(y[o].begin() + left, y[o].begin() + left + length * s.stride);
  }
  return y;
}

void expect_close(const at::Tensor& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.dim(), 3);
  ASSERT_EQ(got.size(1), static_cast<std::int64_t>(want.size()));
  ASSERT_EQ(got.size(2), static_cast<std::int64_t>(want[0].size()));
  const auto y = got.accessor<float, 3>();
  for (std::size_t o = 0; o < want.size(); ++o) {
    for (std::size_t t = 0; t < want[o].size(); ++t) {
      EXPECT_NEAR(y[0][o][t], want[o][t], 1e-4) << "channel " << o << ", sample " << t;
    }
  }
}

TEST(MusicEncodec, ConvolutionsPadByRepeatingTheEdgesAndKeepCeilOfLengthOverStride) {
  struct Case {
    std::int64_t kernel, dilation, stride, length;
  };
  const Case cases[] = {{7, 1, 1, 9}, {3, 2, 1, 9},  {3, 4, 1, 5}, {1, 1, 1, 4},
                        {8, 1, 4, 9}, {10, 1, 5, 7}, {4, 1, 2, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << k.kernel << ", dilation " << k.dilation
                                      << ", stride " << k.stride << ", length " << k.length);
    const EncodecConv shape{
        .in = 2, .out = 3, .kernel = k.kernel, .stride = k.stride, .dilation = k.dilation};
    const StoredConv stored = stored_conv(shape, 5);
    at::Generator gen = at::detail::createCPUGenerator(9);
    const at::Tensor x = at::randn({1, 2, k.length}, gen);
    const at::Tensor y =
        encodec_conv(x, {shape, encodec_weight_norm(stored.gain, stored.direction), stored.bias});

    const Signal want = reference_conv(stored, shape, signal_of(x));
    expect_close(y, want);
  }
}

TEST(MusicEncodec, TransposedConvolutionsTrimBothSidesBackToLengthTimesStride) {
  for (const std::int64_t stride : {2, 4, 5, 8}) {
    SCOPED_TRACE(::testing::Message() << "stride " << stride);
    const std::int64_t length = 3;
    const EncodecConv shape{
        .in = 3, .out = 2, .kernel = 2 * stride, .stride = stride, .transposed = true};
    const StoredConv stored = stored_conv(shape, 6);
    at::Generator gen = at::detail::createCPUGenerator(10);
    const at::Tensor x = at::randn({1, 3, length}, gen);
    const at::Tensor y = encodec_conv_transposed(
        x, {shape, encodec_weight_norm(stored.gain, stored.direction), stored.bias});

    const Signal want = reference_transposed(stored, shape, signal_of(x));
    expect_close(y, want);
  }
}

// The decoder of the published codec for two levels (ratios 2 then 3) with two residual blocks
// each, written out in double layer by layer: the codebooks' vectors summed, the first
// convolution, the LSTM with its input added back, then per level an ELU, the transposed
// convolution and the residual blocks (ELU, dilated convolution, ELU, 1-wide convolution, added
// to their input), a last ELU and convolution.
namespace codec_reference {

using Weights = std::map<std::string, at::Tensor>;

StoredConv stored(const Weights& w, const std::string& scope) {
  return {w.at(scope + ".conv.weight_g"), w.at(scope + ".conv.weight_v"),
          w.at(scope + ".conv.bias")};
}

Signal elu(Signal x) {
  for (auto& channel : x) {
    for (double& v : channel) v = v > 0 ? v : std::expm1(v);
  }
  return x;
}

Signal plus(Signal a, const Signal& b) {
  for (std::size_t c = 0; c < a.size(); ++c) {
    for (std::size_t t = 0; t < a[c].size(); ++t) a[c][t] += b[c][t];
  }
  return a;
}

double sigmoid(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

// Gates in the order input, forget, cell, output, as the checkpoint's LSTM stores them.
Signal lstm(const Signal& x, std::int64_t layers, const Weights& w, const std::string& scope) {
  const std::size_t width = x.size();
  const std::size_t length = x[0].size();
  Signal in = x;
  for (std::int64_t l = 0; l < layers; ++l) {
    const auto w_ih = w.at(fmt::format("{}.lstm.weight_ih_l{}", scope, l)).accessor<float, 2>();
    const auto w_hh = w.at(fmt::format("{}.lstm.weight_hh_l{}", scope, l)).accessor<float, 2>();
    const auto b_ih = w.at(fmt::format("{}.lstm.bias_ih_l{}", scope, l)).accessor<float, 1>();
    const auto b_hh = w.at(fmt::format("{}.lstm.bias_hh_l{}", scope, l)).accessor<float, 1>();
    std::vector<double> h(width, 0.0), c(width, 0.0);
    Signal out(width, std::vector<double>(length));
    for (std::size_t t = 0; t < length; ++t) {
      std::vector<double> gates(4 * width);
      for (std::size_t g = 0; g < 4 * width; ++g) {
        gates[g] = b_ih[g] + b_hh[g];
        for (std::size_t j = 0; j < width; ++j)
          gates[g] += w_ih[g][j] * in[j][t] + w_hh[g][j] * h[j];
      }
      for (std::size_t j = 0; j < width; ++j) {
        c[j] =
            sigmoid(gates[width + j]) * c[j] + sigmoid(gates[j]) * std::tanh(gates[2 * width + j]);
        h[j] = sigmoid(gates[3 * width + j]) * std::tanh(c[j]);
        out[j][t] = h[j];
      }
    }
    in = std::move(out);
  }
  return plus(in, x);
}

Signal residual(const Signal& x, std::int64_t width, std::int64_t dilation, const Weights& w,
                const std::string& scope) {
  const EncodecConv narrow{.in = width, .out = width / 2, .kernel = 3, .dilation = dilation};
  const EncodecConv back{.in = width / 2, .out = width, .kernel = 1};
  const Signal inner = reference_conv(stored(w, scope + ".block.1"), narrow, elu(x));
  return plus(x, reference_conv(stored(w, scope + ".block.3"), back, elu(inner)));
}

// codes [codebook][frame] → [channel][sample].
Signal decode(const std::vector<std::vector<std::int64_t>>& codes, const Weights& w) {
  const std::string d = "audio_encoder.decoder.layers.";
  Signal x(2, std::vector<double>(codes[0].size(), 0.0));
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const auto embed = w.at(fmt::format("audio_encoder.quantizer.layers.{}.codebook.embed", k))
                           .accessor<float, 2>();
    for (std::size_t t = 0; t < codes[k].size(); ++t) {
      for (std::size_t c = 0; c < 2; ++c) x[c][t] += embed[codes[k][t]][c];
    }
  }
  x = reference_conv(stored(w, d + "0"), {.in = 2, .out = 8, .kernel = 3}, x);
  x = lstm(x, 2, w, d + "1");
  x = reference_transposed(stored(w, d + "3"),
                           {.in = 8, .out = 4, .kernel = 4, .stride = 2, .transposed = true},
                           elu(x));
  x = residual(residual(x, 4, 1, w, d + "4"), 4, 2, w, d + "5");
  x = reference_transposed(stored(w, d + "7"),
                           {.in = 4, .out = 2, .kernel = 6, .stride = 3, .transposed = true},
                           elu(x));
  x = residual(residual(x, 2, 1, w, d + "8"), 2, 2, w, d + "9");
  return reference_conv(stored(w, d + "11"), {.in = 2, .out = 1, .kernel = 3}, elu(x));
}

}  // namespace codec_reference

TEST(MusicEncodec, DecodesCodesAsThePublishedDecoderWrittenOutInDouble) {
  EncodecConfig c;
  c.hidden_size = 2;
  c.codebook_dim = 2;
  c.num_filters = 2;
  c.upsampling_ratios = {2, 3};
  c.num_residual_layers = 2;
  c.kernel_size = 3;
  c.last_kernel_size = 3;
  c.codebook_size = 3;
  c.num_codebooks = 2;
  at::Generator gen = at::detail::createCPUGenerator(12);
  WeightMapImpl map(at::kFloat);
  codec_reference::Weights weights;
  for (const TensorSpec& t : encodec_tensors(c)) {
    at::Tensor value = at::randn(t.shape, gen, at::kFloat) * 0.5;
    // Gains spread around 1, so that each convolution keeps the size of its input.
    if (t.name.ends_with(".weight_g")) value = at::rand(t.shape, gen, at::kFloat) + 0.5;
    const std::string name = "audio_encoder." + t.name;
    map.insert_tensor(name, value);
    weights.emplace(name, value);
  }
  auto codec = EncodecCodec::load(vornek::tensor::torch_side::Weights(map, "audio_encoder"), c);
  ASSERT_TRUE(codec) << codec.error().message();

  const std::vector<std::vector<std::int64_t>> codes = {{0, 2, 1, 1}, {1, 0, 2, 0}};
  const at::Tensor input = at::tensor({0, 2, 1, 1, 1, 0, 2, 0}, at::kLong).reshape({1, 2, 4});
  const at::Tensor audio = codec->decode(input);
  ASSERT_EQ(audio.sizes(), (at::IntArrayRef{1, 1, 4 * 6}));
  expect_close(audio, codec_reference::decode(codes, weights));
}

}  // namespace
