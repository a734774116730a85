#pragma once
// Device: where the tensor library makes a tensor. This build's libtorch computes on the CPU
// only; the other kinds can be named (a dataset or trainer may be handed one) and fail where
// the first tensor would be made on them.

#include <cstdint>
#include <string>

namespace vornek::tensor {

struct Device {
  enum class Kind : std::uint8_t { Cpu, Cuda, Metal };
  Kind kind = Kind::Cpu;
  //! The device's number among those of its kind (0 for the CPU).
  std::uint32_t ordinal = 0;

  static Device cpu() noexcept { return {}; }
  static Device cuda(std::uint32_t ordinal) noexcept { return {Kind::Cuda, ordinal}; }
  static Device metal(std::uint32_t ordinal) noexcept { return {Kind::Metal, ordinal}; }

  //! "cpu", "cuda:1", "metal:0".
  std::string name() const;
  bool operator==(const Device&) const = default;
};

}  // namespace vornek::tensor
