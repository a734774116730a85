#pragma once
// A decoder layer's attention over its cache, in f32. One new position is attended in one pass
// per head: in torch's operators it is a dozen operations, and its two batched products go
// through a GEMM that packs the whole cache at every step. Several new positions are attended
// as products per head, the heads split over torch's threads: as two batched products and one
// softmax it took twice as long (a fifth of a 128-token prompt on four threads, against an
// eighth).

#include <ATen/ATen.h>

#include <cstdint>

namespace vornek::tensor::torch_side {

//! softmax(q · kᵀ / √head_dim) · v for each head of `q` (heads × head_dim, f32, contiguous),
//! head i reading key-value head i / (heads / kv_heads) of `keys` and `values` (kv_heads × n ×
//! head_dim, f32, rows contiguous). Answers heads × head_dim, f32.
at::Tensor decode_attention(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values);

//! The same for the t positions of `q` (t × heads · head_dim, f32, rows contiguous), which
//! follow the `cached` positions that begin `keys` and `values`: position i sees those and the
//! new ones up to its own. Answers t × heads · head_dim, f32.
at::Tensor prefill_attention(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values,
                             std::int64_t cached);

}  // namespace vornek::tensor::torch_side
