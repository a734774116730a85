#pragma once
// A weight where a memory-mapped safetensors file holds it: its element type, shape and bytes,
// read in place. The consumers on the libtorch side copy it out once, converted to the type
// they compute in.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/error.hpp"

namespace vornek::tensor {

//! Valid while the file it was read from stays open.
struct WeightView {
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::uint8_t> bytes;
};

//! The weight of that name. Failure: the reader's text naming the weight.
using WeightViewFetch = std::function<std::expected<WeightView, TensorError>(const std::string&)>;

}  // namespace vornek::tensor
