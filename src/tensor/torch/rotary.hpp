#pragma once
// The rotary position embedding of the llama-family decoder: the frequencies of a shape, the
// angles of a run's positions, and the rotation of query and key heads in place.

#include <ATen/ATen.h>

#include <cstdint>

#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

//! head_dim / 2 f32 frequencies, with llama 3's stretching of the long wavelengths when the
//! shape asks for it.
at::Tensor inverse_frequencies(const DecoderShape& shape);

//! The cosines and sines of t positions from `position` on: two t × head_dim / 2 f32 tensors.
struct RotaryAngles {
  at::Tensor cos, sin;
};
RotaryAngles rotary_angles(const at::Tensor& inverse_frequencies, std::int64_t position,
                           std::int64_t t);

//! Rotates every head of `heads` (t × heads · head_dim, rows contiguous, any row stride) in
//! place, row r by the angles of row r, pairing dimensions as `layout` says. Computed in f32;
//! other types are rounded back once.
void rotate_heads(const at::Tensor& heads, const RotaryAngles& angles, std::int64_t head_dim,
                  RotaryLayout layout);

}  // namespace vornek::tensor::torch_side
