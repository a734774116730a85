#pragma once
// The attention of one new position over a decoder layer's cache, as one pass per head: in
// torch's operators it is a dozen operations, and its two batched products go through a GEMM
// that packs the whole cache at every step.

#include <ATen/ATen.h>

namespace vornek::tensor::torch_side {

//! softmax(q · kᵀ / √head_dim) · v for each head of `q` (heads × head_dim, f32, contiguous),
//! head i reading key-value head i / (heads / kv_heads) of `keys` and `values` (kv_heads × n ×
//! head_dim, f32, rows contiguous). Answers heads × head_dim, f32.
at::Tensor decode_attention(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values);

}  // namespace vornek::tensor::torch_side
