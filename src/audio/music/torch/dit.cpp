#include "audio/music/dit_config.hpp"
#include "audio/music/torch/models.hpp"

namespace vornek::music::torch_side {

std::expected<std::unique_ptr<TorchDit>, tensor::TensorError> build_dit_model(const DitConfig&,
                                                                              const WeightMapImpl&,
                                                                              std::string_view) {
  return std::unexpected(tensor::TensorError::library("not built yet"));
}

}  // namespace vornek::music::torch_side
