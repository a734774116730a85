#pragma once
// VariableRecord: what the size limits of full fine-tuning read of a variable (its name, shape
// and element type), taken from the store without copying a value, so that a model too large
// to train or to write is refused before anything of that size is allocated.

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"

namespace vornek::train {

struct VariableRecord {
  std::string name;
  std::vector<std::int64_t> shape;
  tensor::Dtype dtype = tensor::Dtype::F32;
};

}  // namespace vornek::train
