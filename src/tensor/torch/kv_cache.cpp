/*
 * `append` turns new positions from position-first to head-first order and writes them behind
 * those held, once `reserve` has made room. `reserve` replaces both tensors together, so their
 * capacities stay equal.
 */
#include "tensor/torch/kv_cache.hpp"

#include <algorithm>

namespace vornek::tensor::torch_side {

namespace {

// The first storage: the positions of a short chat turn, 64 KiB a layer at 8 heads of 64.
constexpr std::int64_t k_first_capacity = 256;

}  // namespace

void KvCache::reserve(std::int64_t positions, const at::Tensor& like) {
  const std::int64_t capacity = keys_.defined() ? keys_.size(1) : 0;
  if (positions <= capacity) return;
  // Needing 257 positions at capacity 256 gives 512; needing 1000 gives exactly 1000.
  const std::int64_t grown = std::max({positions, 2 * capacity, k_first_capacity});
  const auto heads = like.size(1);
  const auto dim = like.size(2);
  at::Tensor keys = at::empty({heads, grown, dim}, like.options());
  at::Tensor values = at::empty({heads, grown, dim}, like.options());
  if (size_ > 0) {
    keys.narrow(1, 0, size_).copy_(this->keys());
    values.narrow(1, 0, size_).copy_(this->values());
  }
  keys_ = std::move(keys);
  values_ = std::move(values);
}

void KvCache::append(const at::Tensor& keys, const at::Tensor& values) {
  const std::int64_t t = keys.size(0);
  reserve(size_ + t, keys);
  keys_.narrow(1, size_, t).copy_(keys.transpose(0, 1));
  values_.narrow(1, size_, t).copy_(values.transpose(0, 1));
  // Advanced last, because the room check and both writes count from the old size.
  size_ += t;
}

}  // namespace vornek::tensor::torch_side
