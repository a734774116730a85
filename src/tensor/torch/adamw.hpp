#pragma once
// The AdamW optimizer of the libtorch library, behind TorchOptimizer (tensor/torch_api.hpp):
// torch::optim::AdamW over variables of a store.

#include <ATen/ATen.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

//! `variables` and `names` pair up, in the optimizer's order.
std::expected<std::unique_ptr<TorchOptimizer>, TensorError> new_adamw(
    std::vector<at::Tensor> variables, std::vector<std::string> names,
    const AdamWSettings& settings);

}  // namespace vornek::tensor::torch_side
