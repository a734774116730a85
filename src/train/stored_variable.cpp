/*
 * Copies the accepted variables out of the store by taking the names first and then reading each
 * variable with its own call. One failed read ends the whole call with its error, without a
 * partial list.
 */
#include "train/stored_variable.hpp"

#include "train/train_torch_api.hpp"

namespace vornek::train {

std::expected<std::vector<StoredVariable>, tensor::TensorError> snapshot_variables(
    const VarMap& store, bool (*keep)(std::string_view name) noexcept) {
  std::vector<StoredVariable> out;
  for (std::string& name : store.names()) {
    if (keep != nullptr && !keep(name)) continue;
    auto values = store.var_values(name);
    if (!values) return std::unexpected(std::move(values.error()));
    // Widening bf16 to f32 is exact, so narrowing back gives the stored bits.
    const tensor::Dtype dtype =
        values->dtype == TrainDtype::BF16 ? tensor::Dtype::BF16 : tensor::Dtype::F32;
    // Only the shape is moved out of `values`, so its floats are still there to be converted.
    out.push_back({std::move(name), dtype, std::move(values->shape),
                   tensor::float_bytes_as(dtype, values->values)});
  }
  return out;
}

}  // namespace vornek::train
