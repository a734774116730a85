#pragma once
// RMSNorm of a decoder's rows in one pass over each row, in place of the six tensor operations
// (and their five temporaries) it takes in torch's own operators.

#include <ATen/ATen.h>

namespace vornek::tensor::torch_side {

//! x / sqrt(mean(x²) + eps) · weight over each row of `x` (t × width), in f32, as a new tensor
//! of the type of `x`; `weight` is f32.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

}  // namespace vornek::tensor::torch_side
