/*
 * Creates named f32 tensors on first request and hands the same ones out afterwards. Uniform fills
 * all draw from one generator seeded at construction, so their values depend on the seed and on
 * the order in which such variables are created. A returned tensor shares its storage with the
 * stored one, so writes made in place show up in the store.
 */
#include "tensor/torch/var_store.hpp"

#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>

#include "tensor/torch/weight_map.hpp"

namespace vornek::tensor::torch_side {

VarStore::VarStore(std::uint64_t seed)
    : generator_(at::make_generator<at::CPUGeneratorImpl>(seed)) {}

std::expected<at::Tensor, TensorError> VarStore::get_or_create(std::string_view name,
                                                               std::span<const std::int64_t> shape,
                                                               const VarInit& init) {
  const at::IntArrayRef wanted(shape.data(), shape.size());
  if (const auto found = variables_.find(name); found != variables_.end()) {
    // For an existing variable only the shape is compared; `init` is ignored and the values stay
    // as they are.
    if (found->second.sizes() != wanted) {
      return std::unexpected(variable_shape_mismatch(name, found->second.sizes(), wanted));
    }
    return found->second;
  }
  // Negative sizes are refused before any allocation; a size of 0 passes and makes an empty
  // variable.
  for (const std::int64_t d : shape) {
    if (d < 0) {
      return std::unexpected(TensorError::shape(
          fmt::format("variable '{}' asked for with shape [{}]", name, fmt::join(shape, ", "))));
    }
  }
  try {
    at::Tensor t = at::empty(wanted, at::TensorOptions().dtype(at::kFloat));
    switch (init.kind) {
      case VarInit::Kind::Zeros:
        t.zero_();
        break;
      case VarInit::Kind::Constant:
        t.fill_(init.low);
        break;
      // uniform_ takes the generator's lock itself while it advances the state.
      case VarInit::Kind::Uniform:
        t.uniform_(init.low, init.high, generator_);
        break;
    }
    // Stored only after the fill has succeeded, so a throw from torch leaves the name free for
    // another try.
    variables_.emplace(std::string(name), t);
    return t;
  } catch (const c10::Error& e) {
    return std::unexpected(
        TensorError::library(fmt::format("variable '{}': {}", name, e.what_without_backtrace())));
  }
}

const at::Tensor* VarStore::find(std::string_view name) const {
  const auto found = variables_.find(name);
  return found == variables_.end() ? nullptr : &found->second;
}

std::vector<std::string> VarStore::names() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  // The map is ordered by key, which is what makes the result sorted.
  for (const auto& [name, variable] : variables_) out.push_back(name);
  return out;
}

}  // namespace vornek::tensor::torch_side
