#pragma once
// The decoder's projections as matrix products split over torch's threads by output columns.
// Debian's libtorch hands each product to a BLAS kept to one thread (entry.cpp), so without the
// split a decode step streams every weight through one core; each part here is a product of
// its own over a block of weight rows, which lie contiguous in memory.

#include <ATen/core/Tensor.h>

namespace vornek::tensor::torch_side {

//! `out` (t × n, rows contiguous) = `x` (t × k) · `weight`ᵀ (n × k) + `bias` (n, or none), or,
//! with `accumulate`, `out` += `x` · `weight`ᵀ (no bias). Computed in the type of `x`: weights of
//! another type are converted part by part, as project() converts them whole.
void linear_into(const at::Tensor& out, const at::Tensor& x, const at::Tensor& weight,
                 const at::Tensor& bias, bool accumulate);

//! A new t × n tensor of `x`'s type holding `x` · `weight`ᵀ + `bias`.
at::Tensor split_linear(const at::Tensor& x, const at::Tensor& weight,
                        const at::Tensor& bias = {});

}  // namespace vornek::tensor::torch_side
