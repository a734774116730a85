/*
 * Builds a device's display name from its kind and ordinal, leaving the ordinal out for the CPU.
 */
#include "tensor/device.hpp"

namespace vornek::tensor {

std::string Device::name() const {
  switch (kind) {
    case Kind::Cpu:
      return "cpu";
    case Kind::Cuda:
      return "cuda:" + std::to_string(ordinal);
    case Kind::Metal:
      return "metal:" + std::to_string(ordinal);
  }
  return "cpu";
}

}  // namespace vornek::tensor
