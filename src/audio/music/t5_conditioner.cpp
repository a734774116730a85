#include "audio/music/t5_conditioner.hpp"

// Placeholder until the conditioner is written.

namespace vornek::music {

std::expected<std::unique_ptr<T5Conditioner>, tensor::TensorError> T5Conditioner::load(
    MusicTorchApi&, const TorchWeightMap&, std::string_view, const T5Config&, const std::string&,
    std::size_t) {
  return std::unexpected(tensor::TensorError::library("not built yet"));
}

std::expected<EncodedPrompt, tensor::TensorError> T5Conditioner::encode(std::string_view) {
  return std::unexpected(tensor::TensorError::library("not built yet"));
}

}  // namespace vornek::music
