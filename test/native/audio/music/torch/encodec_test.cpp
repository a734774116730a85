// The codec's convolutions against the same computation written out with loops in double: the
// weight-normalised weight rebuilt filter by filter (input channel by input channel for the
// transposed one), the edges padded by repeating the first and last samples, the transposed
// output trimmed on both sides back to length × stride.

#include "audio/music/torch/encodec.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using vornek::audio::music::EncodecConv;
using vornek::audio::music::torch_side::encodec_conv;
using vornek::audio::music::torch_side::encodec_conv_transposed;
using vornek::audio::music::torch_side::encodec_weight_norm;
using vornek::audio::music::torch_side::EncodecConvWeights;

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

    const auto w = reference_weight(stored);
    const auto xs = x.accessor<float, 3>();
    const auto b = stored.bias.accessor<float, 1>();
    const std::int64_t padding = (k.kernel - 1) * k.dilation + 1 - k.stride;
    const std::int64_t left = padding - padding / 2;
    const std::int64_t frames = (k.length + k.stride - 1) / k.stride;
    std::vector<std::vector<double>> want(3, std::vector<double>(frames));
    for (std::int64_t o = 0; o < 3; ++o) {
      for (std::int64_t t = 0; t < frames; ++t) {
        double sum = b[o];
        for (std::int64_t i = 0; i < 2; ++i) {
          for (std::int64_t j = 0; j < k.kernel; ++j) {
            const std::int64_t source =
                std::clamp<std::int64_t>(t * k.stride - left + j * k.dilation, 0, k.length - 1);
            sum += w[o][i][j] * xs[0][i][source];
          }
        }
        want[o][t] = sum;
      }
    }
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

    const auto w = reference_weight(stored);  // [in][out][kernel]
    const auto xs = x.accessor<float, 3>();
    const auto b = stored.bias.accessor<float, 1>();
    const std::int64_t full = (length - 1) * stride + shape.kernel;
    std::vector<std::vector<double>> untrimmed(2, std::vector<double>(full));
    for (std::int64_t o = 0; o < 2; ++o) {
      for (std::int64_t t = 0; t < full; ++t) untrimmed[o][t] = b[o];
      for (std::int64_t i = 0; i < 3; ++i) {
        for (std::int64_t l = 0; l < length; ++l) {
          for (std::int64_t j = 0; j < shape.kernel; ++j) {
            untrimmed[o][l * stride + j] += xs[0][i][l] * w[i][o][j];
          }
        }
      }
    }
    // kernel − stride samples too many: the larger half off the front.
    const std::int64_t left = stride - stride / 2;
    std::vector<std::vector<double>> want(2);
    for (std::int64_t o = 0; o < 2; ++o) {
      want[o].assign(untrimmed[o].begin() + left, untrimmed[o].begin() + left + length * stride);
    }
    expect_close(y, want);
  }
}

}  // namespace
