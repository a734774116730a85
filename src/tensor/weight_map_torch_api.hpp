#pragma once
// The weight map of the libtorch library (vornek_torch.so) as the plain side sees it: the
// loaders fill it tensor by tensor from the mapped files, then the model builders read it
// inside the library. No torch header here.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tensor/error.hpp"
#include "tensor/weight_view.hpp"

namespace vornek::tensor {

//! A checkpoint's tensors by component name, each converted once to the map's element type on
//! the CPU. Filled by one loader, then only read: the models built from it share its tensors.
class TorchWeightMap {
 public:
  virtual ~TorchWeightMap() = default;
  //! Copies `view` out of its file, converted; a name already held is replaced and its tensor
  //! released. Failure: torch's text, or an element type the library does not convert.
  virtual std::expected<void, TensorError> insert(const std::string& name,
                                                  const WeightView& view) = 0;
  virtual std::size_t size() const = 0;
  virtual bool contains(std::string_view name) const = 0;
};

}  // namespace vornek::tensor
