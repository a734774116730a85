#pragma once
// The model builders of the libtorch library, behind TorchApi's build_decoder and build_encoder.

#include <expected>
#include <memory>

#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

std::expected<std::unique_ptr<TorchDecoder>, TensorError> build_decoder(const DecoderShape& shape,
                                                                        const WeightFetch& fetch);

std::expected<std::unique_ptr<TorchEncoder>, TensorError> build_encoder(const EncoderShape& shape,
                                                                        const WeightFetch& fetch);

}  // namespace vornek::tensor::torch_side
