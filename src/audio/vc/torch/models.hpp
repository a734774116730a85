#pragma once
// The voice-conversion models inside the libtorch library, built from a weight map.

#include <expected>
#include <memory>

#include "audio/vc/vc_torch_api.hpp"
#include "tensor/torch/weight_map.hpp"

namespace vornek::audio::vc::torch_side {

using tensor::torch_side::WeightMapImpl;

std::expected<std::unique_ptr<NsfHifiGanGenerator>, GeneratorError> build_generator_model(
    const GeneratorConfig& config, const WeightMapImpl& weights);

std::expected<std::unique_ptr<HubertNetwork>, HubertError> build_hubert_model(
    const WeightMapImpl& weights);

}  // namespace vornek::audio::vc::torch_side
