#pragma once
// The builders of the music models inside the libtorch library, one source per model; the entry
// (entry.cpp) hands them out through the music interface.

#include <expected>
#include <memory>
#include <string_view>

#include "audio/music/music_torch_api.hpp"
#include "tensor/torch/weight_map.hpp"

namespace vornek::audio::music::torch_side {

using tensor::torch_side::WeightMapImpl;
using tensor::torch_side::WeightReader;
using tensor::torch_side::Weights;

std::expected<std::unique_ptr<TorchDit>, tensor::TensorError> build_dit_model(
    const DitConfig& config, const WeightMapImpl& weights, std::string_view scope);

std::expected<std::unique_ptr<TorchTextEncoder>, tensor::TensorError> build_text_encoder_model(
    const T5Config& config, const WeightMapImpl& weights, std::string_view scope);

std::expected<std::unique_ptr<TorchOobleck>, tensor::TensorError> build_oobleck_model(
    const OobleckConfig& config, const WeightMapImpl& weights, std::string_view scope);

std::expected<std::unique_ptr<TorchMusicGen>, tensor::TensorError> build_musicgen_model(
    const MusicGenConfig& config, const WeightMapImpl& weights, std::string_view scope);

}  // namespace vornek::audio::music::torch_side
