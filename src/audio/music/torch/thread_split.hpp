#pragma once
// A decoder step's products split over torch's threads. BLAS runs on the calling thread only
// (tensor/torch/entry.cpp), and a product of one or two rows with a wide weight, or with the
// keys and values a cache holds, does almost no arithmetic per value it reads: one core then
// streams all of them through its own share of the memory bandwidth while torch's other threads
// wait. Each thread here takes its own slice of the weight's output rows, or of the heads.

#include <ATen/core/Tensor.h>

namespace vornek::audio::music::torch_side {

//! `x` [..., in] · `weight`ᵀ ([out, in]) → [..., out], both f32, as at::linear without a bias.
//! Inputs of more than a few rows, or a single thread, take at::linear itself.
at::Tensor project_split(const at::Tensor& x, const at::Tensor& weight);

//! softmax(`q` · `keys`ᵀ + `mask`) · `values` for `q` [B, heads, T, width] and `keys`, `values`
//! [B, heads, S, width] (any strides along S), with `mask` broadcast to [B, heads, T, S] when
//! defined: [B, heads, T, width]. More than a few query rows, few keys, or a single thread take
//! at::matmul over all heads at once.
at::Tensor attend_split(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values,
                        const at::Tensor& mask);

}  // namespace vornek::audio::music::torch_side
