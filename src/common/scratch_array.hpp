#pragma once
// Room for `size` values that lives on the stack when there are at most N of them, which is
// nearly always, and on the heap otherwise: for the short-lived argument and property lists of
// one call, where a vector's allocation would cost more than the call's own work.

#include <array>
#include <cstddef>
#include <vector>

namespace vornek::common {

template <class T, std::size_t N>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t size) : size_(size) {
    if (size > N) many_.resize(size);
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  T* data() noexcept { return size_ > N ? many_.data() : few_.data(); }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t index) noexcept { return data()[index]; }

 private:
  std::size_t size_;
  std::array<T, N> few_;
  std::vector<T> many_;
};

}  // namespace vornek::common
