#pragma once
// A music interface whose every builder fails: the base of the tests' fakes, which override
// the builders their test reaches and leave the rest failing with a text naming the model.

#include <expected>
#include <memory>
#include <string_view>

#include "audio/music/music_torch_api.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music::testing {

class UnbuiltTorchApi : public MusicTorchApi {
 public:
  std::expected<std::unique_ptr<TorchDit>, tensor::TensorError> build_dit(
      const DitConfig&, const TorchWeightMap&, std::string_view) override {
    return std::unexpected(tensor::TensorError::library("no transformer here"));
  }
  std::expected<std::unique_ptr<TorchTextEncoder>, tensor::TensorError> build_text_encoder(
      const T5Config&, const TorchWeightMap&, std::string_view) override {
    return std::unexpected(tensor::TensorError::library("no text encoder here"));
  }
  std::expected<std::unique_ptr<TorchOobleck>, tensor::TensorError> build_oobleck(
      const OobleckConfig&, const TorchWeightMap&, std::string_view) override {
    return std::unexpected(tensor::TensorError::library("no autoencoder here"));
  }
  std::expected<std::unique_ptr<TorchMusicGen>, tensor::TensorError> build_musicgen(
      const MusicGenConfig&, const TorchWeightMap&, std::string_view) override {
    return std::unexpected(tensor::TensorError::library("no MusicGen model here"));
  }
};

}  // namespace vornek::audio::music::testing
