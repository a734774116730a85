#pragma once
// A linear map of a few rows split over torch's threads. BLAS runs on the calling thread only
// (tensor/torch/entry.cpp), and a product of one or two rows with a wide weight does almost no
// arithmetic per weight it reads: one core then streams every weight of the model through its
// own share of the memory bandwidth while torch's other threads wait. Each thread here
// multiplies the rows with its own slice of the weight's output rows instead.

#include <ATen/core/Tensor.h>

namespace vornek::audio::music::torch_side {

//! `x` [..., in] · `weight`ᵀ ([out, in]) → [..., out], both f32, as at::linear without a bias.
//! Inputs of more than a few rows, or a single thread, take at::linear itself.
at::Tensor project_split(const at::Tensor& x, const at::Tensor& weight);

}  // namespace vornek::audio::music::torch_side
