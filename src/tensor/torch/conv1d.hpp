#pragma once
// A 1-d convolution's weights with the settings it runs with, as the Oobleck autoencoder and
// the NSF-HiFiGAN generator hold them. Each model applies it itself: one converts to its compute
// type first, the other does not.

#include <ATen/ATen.h>

#include <cstdint>

namespace vornek::tensor::torch_side {

//! `weight` [out, in, kernel], or [in, out, kernel] for a transposed convolution; `bias` [out].
struct Conv1dWeights {
  at::Tensor weight, bias;
  std::int64_t stride = 1, padding = 0, dilation = 1;
};

}  // namespace vornek::tensor::torch_side
