#pragma once
// The configuration of the T5 text encoder (the encoder stack only), and the tensors a
// checkpoint holds for it. Plain values: the libtorch library reads the fields, the pipeline and
// the tests build them.

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor_spec.hpp"

namespace vornek::audio::music {

struct T5Config {
  std::int64_t vocab_size = 0;
  std::int64_t d_model = 0;
  //! Width of one attention head; the heads together need not be d_model wide.
  std::int64_t d_kv = 0;
  std::int64_t d_ff = 0;
  std::int64_t num_layers = 0;
  std::int64_t num_heads = 0;
  std::int64_t relative_attention_num_buckets = 32;
  std::int64_t relative_attention_max_distance = 128;
  double layer_norm_epsilon = 1e-6;
  //! A file's value: the conditioner checks that it is a 32-bit id.
  std::int64_t pad_token_id = 0;
  std::int64_t eos_token_id = 1;
  std::int64_t decoder_start_token_id = 0;

  //! The published T5-base encoder: 12 layers of width 768, 12 heads of 64, feed-forward 3072,
  //! a vocabulary of 32128.
  static T5Config t5_base();
};

//! Every tensor the encoder of `config` reads, under the names the published checkpoints give
//! them (relative to the encoder's scope: "shared.weight", "encoder.block.0.…"), in the order
//! the encoder reads them.
std::vector<tensor::TensorSpec> t5_tensors(const T5Config& config);

}  // namespace vornek::audio::music
