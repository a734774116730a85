#pragma once
// Pool: the memory a model occupies when loaded, and what the model manager keeps a byte budget
// for: the CPU's memory, the memory of one GPU, or the remote pool of models whose weights live
// elsewhere. Pools are compared by kind and, for a GPU, by index, and serve as hash-map keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "llm/device.hpp"

namespace vornek::manager {

class Pool {
 public:
  enum class Kind : std::uint8_t { Cpu, Gpu, Remote };

  //! The CPU pool.
  constexpr Pool() noexcept = default;
  static constexpr Pool cpu() noexcept { return Pool(); }
  static constexpr Pool gpu(std::uint64_t index) noexcept { return Pool(Kind::Gpu, index); }
  static constexpr Pool remote() noexcept { return Pool(Kind::Remote, 0); }

  constexpr Kind kind() const noexcept { return kind_; }
  //! The device index of a GPU pool; 0 for the other kinds.
  constexpr std::uint64_t gpu_index() const noexcept { return index_; }

  //! The text every message and the JavaScript side show: "cpu", "gpu:N" (N in decimal) or
  //! "remote".
  std::string to_string() const;

  friend constexpr bool operator==(Pool, Pool) noexcept = default;

 private:
  constexpr Pool(Kind kind, std::uint64_t index) noexcept : kind_(kind), index_(index) {}

  Kind kind_ = Kind::Cpu;
  std::uint64_t index_ = 0;  //!< 0 unless a GPU's, so that the defaulted == compares pools
};

//! The pool of a model that runs on `device`: CPU → cpu; CUDA, Vulkan and ROCm device n → gpu:n;
//! Metal → gpu:0; a remote device → remote. (A registration without a local model has no device;
//! the manager places it in the remote pool.)
Pool pool_of(const llm::Device& device) noexcept;

}  // namespace vornek::manager

template <>
struct std::hash<vornek::manager::Pool> {
  std::size_t operator()(vornek::manager::Pool pool) const noexcept {
    return std::hash<std::uint64_t>{}(pool.gpu_index()) * 3 + static_cast<std::size_t>(pool.kind());
  }
};
