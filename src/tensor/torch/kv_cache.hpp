#pragma once
// KvCache: one decoder layer's keys and values, in storage that grows by doubling and is
// written in place, so that a decode step copies its own position only (a concatenation copies
// every position held, at every step).

#include <ATen/ATen.h>

#include <cstdint>

namespace vornek::tensor::torch_side {

class KvCache {
 public:
  //! Positions held.
  std::int64_t size() const noexcept { return size_; }
  //! Forgets every position; the storage stays for the next sequence.
  void clear() noexcept { size_ = 0; }
  //! Writes the keys and values of t new positions (t × kv_heads × head_dim, any strides) after
  //! those held; their type is the cache's from the first append.
  void append(const at::Tensor& keys, const at::Tensor& values);
  //! kv_heads × size() × head_dim views of what is held, valid until the next append.
  at::Tensor keys() const { return keys_.narrow(1, 0, size_); }
  at::Tensor values() const { return values_.narrow(1, 0, size_); }

 private:
  void reserve(std::int64_t positions, const at::Tensor& like);

  //! kv_heads × capacity × head_dim; undefined until the first append.
  at::Tensor keys_, values_;
  std::int64_t size_ = 0;
};

}  // namespace vornek::tensor::torch_side
