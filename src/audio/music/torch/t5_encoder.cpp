#include "audio/music/t5_config.hpp"
#include "audio/music/torch/models.hpp"

namespace vornek::music::torch_side {

std::expected<std::unique_ptr<TorchTextEncoder>, tensor::TensorError> build_text_encoder_model(
    const T5Config&, const WeightMapImpl&, std::string_view) {
  return std::unexpected(tensor::TensorError::library("not built yet"));
}

}  // namespace vornek::music::torch_side
