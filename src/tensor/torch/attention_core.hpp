#pragma once
// softmax(q · kᵀ + bias) · v in torch's own operators, all heads at once: the T5 encoder's
// attention and MusicGen's when it does not split the heads over threads. Narrow ATen headers,
// so that a source compiled without the precompiled whole can include it.

#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/softmax.h>

namespace vornek::tensor::torch_side {

//! `q` [..., T, width] over `keys`, `values` [..., S, width], with `bias` added to the scores
//! [..., T, S] (broadcast) when defined. No scaling here: T5 has none, MusicGen scales its queries
//! before.
inline at::Tensor attend_unscaled(const at::Tensor& q, const at::Tensor& keys,
                                  const at::Tensor& values, const at::Tensor& bias) {
  at::Tensor scores = at::matmul(q, keys.transpose(-1, -2));
  if (bias.defined()) scores = scores + bias;
  return at::matmul(at::softmax(scores, -1), values);
}

}  // namespace vornek::tensor::torch_side
