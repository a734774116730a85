#pragma once
// The piece of HuBERT-base on libtorch that its tests check by hand.

#include <ATen/ATen.h>

namespace vornek::audio::vc::torch_side {

//! The positional convolution's weight from its stored norm pair: w[o, c, k] = g[k] · v[o, c, k]
//! / ‖v[·, ·, k]‖, one norm per kernel tap (over every output and input channel), `gain` (1, 1,
//! K) and `direction` (O, C, K).
at::Tensor hubert_positional_weight(const at::Tensor& gain, const at::Tensor& direction);

}  // namespace vornek::audio::vc::torch_side
