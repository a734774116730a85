#pragma once
// VarStore: the libtorch side of the variable store, over ATen tensors. Only the sources of the
// libtorch library include this header (cmake/include_rules.js enforces it); the model engines
// that join that library later create their weights here.

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

class VarStore {
 public:
  explicit VarStore(std::uint64_t seed);

  //! The variable of that name, made and filled when new; the same variable when it exists with
  //! this shape; an error naming the variable and both shapes when it exists with another.
  std::expected<at::Tensor, TensorError> get_or_create(std::string_view name,
                                                       std::span<const std::int64_t> shape,
                                                       const VarInit& init);
  //! The variable, or none.
  const at::Tensor* find(std::string_view name) const;
  std::size_t size() const noexcept { return variables_.size(); }
  //! The names, sorted.
  std::vector<std::string> names() const;

 private:
  at::Generator generator_;
  std::map<std::string, at::Tensor, std::less<>> variables_;
};

}  // namespace vornek::tensor::torch_side
