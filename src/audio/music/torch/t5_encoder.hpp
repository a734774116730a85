#pragma once
// The T5 encoder's relative-position buckets, which its tests check on known distances.

#include <ATen/ATen.h>

#include <cstdint>

namespace vornek::audio::music::torch_side {

//! The bidirectional bucket of each key-minus-query distance in `relative` (integer tensor):
//! half the buckets for keys after the query, exact buckets for the nearest distances of each
//! half, then buckets growing logarithmically up to `max_distance`, where the last bucket of
//! each half takes everything farther.
at::Tensor t5_relative_buckets(const at::Tensor& relative, std::int64_t num_buckets,
                               std::int64_t max_distance);

}  // namespace vornek::audio::music::torch_side
