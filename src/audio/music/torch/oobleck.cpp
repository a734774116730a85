#include "audio/music/oobleck_config.hpp"
#include "audio/music/torch/models.hpp"

namespace vornek::music::torch_side {

std::expected<std::unique_ptr<TorchOobleck>, tensor::TensorError> build_oobleck_model(
    const OobleckConfig&, const WeightMapImpl&, std::string_view) {
  return std::unexpected(tensor::TensorError::library("not built yet"));
}

}  // namespace vornek::music::torch_side
