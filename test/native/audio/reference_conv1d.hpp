#pragma once
// Double-precision references for the one-dimensional convolutions of the audio models' tests:
// each output summed in the plain loop from a layer's float weights, to compare a model's
// float32 libtorch output with.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace vornek::testing {

//! A signal as [channel][time].
using Signal = std::vector<std::vector<double>>;

//! A Conv1d layer: `weight` (out, in, kernel), `bias` (out).
inline Signal reference_conv1d(const Signal& x, const at::Tensor& weight, const at::Tensor& bias,
                               std::int64_t stride, std::int64_t pad, std::int64_t dilation) {
  const at::Tensor w = weight.contiguous();
  const auto wa = w.accessor<float, 3>();
  const at::Tensor b = bias.contiguous();
  const auto length = static_cast<std::int64_t>(x[0].size());
  const std::int64_t out_len = (length + 2 * pad - dilation * (w.size(2) - 1) - 1) / stride + 1;
  Signal y(w.size(0), std::vector<double>(out_len));
  for (std::int64_t o = 0; o < w.size(0); ++o) {
    for (std::int64_t t = 0; t < out_len; ++t) {
      double sum = b.data_ptr<float>()[o];
      for (std::int64_t i = 0; i < w.size(1); ++i) {
        for (std::int64_t k = 0; k < w.size(2); ++k) {
          const std::int64_t at_t = t * stride - pad + k * dilation;
          if (at_t >= 0 && at_t < length) sum += wa[o][i][k] * x[i][at_t];
        }
      }
      y[o][t] = sum;
    }
  }
  return y;
}

//! A ConvTranspose1d layer: `weight` (in, out, kernel), `bias` (out).
inline Signal reference_conv_transpose1d(const Signal& x, const at::Tensor& weight,
                                         const at::Tensor& bias, std::int64_t stride,
                                         std::int64_t pad) {
  const at::Tensor w = weight.contiguous();
  const auto wa = w.accessor<float, 3>();
  const at::Tensor b = bias.contiguous();
  const auto length = static_cast<std::int64_t>(x[0].size());
  const std::int64_t out_len = (length - 1) * stride - 2 * pad + w.size(2);
  Signal y(w.size(1), std::vector<double>(out_len));
  for (std::int64_t o = 0; o < w.size(1); ++o) {
    for (double& v : y[o]) v = b.data_ptr<float>()[o];
  }
  for (std::int64_t i = 0; i < w.size(0); ++i) {
    for (std::int64_t j = 0; j < length; ++j) {
      for (std::int64_t o = 0; o < w.size(1); ++o) {
        for (std::int64_t k = 0; k < w.size(2); ++k) {
          const std::int64_t t = j * stride - pad + k;
          if (t >= 0 && t < out_len) y[o][t] += x[i][j] * wa[i][o][k];
        }
      }
    }
  }
  return y;
}

}  // namespace vornek::testing
