#pragma once
// A tensor a model reads, by name and shape: models list theirs, in the order they load them,
// so that a checkpoint can be checked or written without building the model.

#include <cstdint>
#include <string>
#include <vector>

namespace vornek::tensor {

struct TensorSpec {
  std::string name;
  std::vector<std::int64_t> shape;
  bool operator==(const TensorSpec&) const = default;
};

}  // namespace vornek::tensor
