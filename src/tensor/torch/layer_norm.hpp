#pragma once
// The layer norm with a weight and a bias, as the BERT encoder, MusicGen and HuBERT hold it.

#include <ATen/ATen.h>

namespace vornek::tensor::torch_side {

struct LayerNormWeights {
  at::Tensor weight, bias;
};

//! `x` normalised over its last axis, as wide as the weight (the loaders check that width).
inline at::Tensor layer_norm(const at::Tensor& x, const LayerNormWeights& norm, double eps) {
  return at::layer_norm(x, {norm.weight.size(0)}, norm.weight, norm.bias, eps);
}

}  // namespace vornek::tensor::torch_side
