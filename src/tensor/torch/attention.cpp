/*
 * Computes scaled dot-product attention one head at a time, with the heads shared out over torch's
 * threads. decode_attention handles a single position through raw float pointers, calling attend,
 * which scores with dot; prefill_attention handles several positions with a causal mask and
 * torch's matrix products. Both write each head into its own slice of one output tensor, so the
 * threads need no locking.
 */
#include "tensor/torch/attention.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vornek::tensor::torch_side {

namespace {

// Heads go to other threads only when each share has this many multiply-adds (see
// split_linear.cpp): a short cache is attended to on the calling thread.
constexpr std::int64_t k_share_work = 64 * 1024;

float dot(const float* a, const float* b, std::int64_t n) {
  // Eight partial sums: a sum the compiler may keep in vector registers.
  float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
  }
  // The loop above covers whole blocks of eight and the one below adds the rest: for n = 19,
  // elements 0 to 15, then 16 to 18.
  float sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

struct Head {
  const float* q;
  const float* keys;
  const float* values;
  //! Between positions of the cache.
  std::int64_t stride;
  std::int64_t positions;
  std::int64_t dim;
};

void attend(const Head& h, float* weights, float* out) {
  const float root = std::sqrt(static_cast<float>(h.dim));
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t j = 0; j < h.positions; ++j) {
    weights[j] = dot(h.q, h.keys + j * h.stride, h.dim) / root;
    top = std::max(top, weights[j]);
  }
  float total = 0;
  for (std::int64_t j = 0; j < h.positions; ++j) {
    // Subtracting the top score leaves the softmax unchanged but makes the largest term exp(0) =
    // 1, so exp cannot overflow. Scores 100 and 98 become 1 and about 0.135, giving weights of
    // about 0.88 and 0.12.
    weights[j] = std::exp(weights[j] - top);
    total += weights[j];
  }
  std::fill(out, out + h.dim, 0.0f);
  for (std::int64_t j = 0; j < h.positions; ++j) {
    const float w = weights[j] / total;
    const float* v = h.values + j * h.stride;
    for (std::int64_t e = 0; e < h.dim; ++e) out[e] += w * v[e];
  }
}

}  // namespace

at::Tensor decode_attention(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values) {
  const std::int64_t heads = q.size(0);
  const std::int64_t dim = q.size(1);
  const std::int64_t positions = keys.size(1);
  // Query heads per key-value head: with 8 over 2 the group is 4, so heads 0 to 3 read the first
  // and 4 to 7 the second.
  const std::int64_t group = heads / keys.size(0);
  at::Tensor out = at::empty({heads, dim}, q.options());
  const float* qs = q.data_ptr<float>();
  const float* ks = keys.data_ptr<float>();
  const float* vs = values.data_ptr<float>();
  float* os = out.data_ptr<float>();
  // A head costs positions × dim multiply-adds for the scores and as many for the sum. With 128
  // positions of dim 64 that is 16384, so a share is 4 heads. Both factors must be nonzero.
  const std::int64_t grain = std::max<std::int64_t>(1, k_share_work / (2 * positions * dim));
  at::parallel_for(0, heads, grain, [&](std::int64_t begin, std::int64_t end) {
    // One scratch buffer serves a whole share, as attend overwrites every weight.
    std::vector<float> weights(static_cast<std::size_t>(positions));
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t kv = i / group;
      // Values are stepped by the keys' position stride, so both tensors must have the same one.
      const Head head{qs + i * dim, ks + kv * keys.stride(0), vs + kv * values.stride(0),
                      keys.stride(1), positions, dim};
      attend(head, weights.data(), os + i * dim);
    }
  });
  return out;
}

at::Tensor prefill_attention(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values,
                             std::int64_t cached) {
  const std::int64_t t = q.size(0);
  const std::int64_t dim = keys.size(2);
  const std::int64_t total = keys.size(1);
  const std::int64_t heads = q.size(1) / dim;
  const std::int64_t group = heads / keys.size(0);
  const at::Tensor queries = q.view({t, heads, dim});
  // Written head by head as the t × heads · dim the output projection reads.
  const at::Tensor out = at::empty({t, heads, dim}, q.options());
  // True marks what a row may not see: columns past cached + row. With 2 cached and 3 new
  // positions, row 0 sees columns 0 to 2 and row 2 sees all 5.
  const at::Tensor mask = at::ones({t, total}, at::kBool).triu(cached + 1);
  const double root = std::sqrt(static_cast<double>(dim));
  const std::int64_t grain = std::max<std::int64_t>(1, k_share_work / (2 * t * total * dim));
  at::parallel_for(0, heads, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t kv = i / group;
      at::Tensor scores = at::mm(queries.select(1, i), keys[kv].t()).div_(root);
      scores.masked_fill_(mask, -std::numeric_limits<float>::infinity());
      // A view into `out`, so the product below lands there directly.
      at::Tensor head = out.select(1, i);
      at::mm_out(head, at::softmax(scores, -1), values[kv]);
    }
  });
  return out.view({t, heads * dim});
}

}  // namespace vornek::tensor::torch_side
