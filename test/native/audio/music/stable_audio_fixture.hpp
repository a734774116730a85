#pragma once
// The tiny Stable Audio model the libtorch tests and the benchmark build: widths of a few
// channels, while the latent width (64), the prompt's 64 tokens and the autoencoder's 512
// samples a frame (strides 8 × 8 × 8) are the pipeline's own, so that clip and chunk counts are
// those of the full model. 1032 positions, as the small preset has.

#include <vector>

#include "audio/music/dit_config.hpp"
#include "audio/music/oobleck_config.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "audio/music/t5_config.hpp"
#include "tensor/tensor_spec.hpp"

namespace vornek::audio::music::testing {

inline StableAudioModels tiny_stable_audio_models() {
  StableAudioModels m{.text_encoder = {}, .transformer = {}, .autoencoder = {}};
  m.text_encoder.vocab_size = 64;
  m.text_encoder.d_model = 16;
  m.text_encoder.d_kv = 8;
  m.text_encoder.d_ff = 32;
  m.text_encoder.num_layers = 1;
  m.text_encoder.num_heads = 2;
  m.transformer.depth = 1;
  m.transformer.embed_dim = 16;
  m.transformer.num_heads = 2;
  m.transformer.head_dim = 8;
  m.transformer.ff_mult = 2.0;
  m.transformer.io_channels = 64;
  m.transformer.cond_token_dim = 16;
  m.transformer.timestep_features_dim = 8;
  m.transformer.max_positions = 1032;
  m.autoencoder = {.channels = {2, 2, 2, 2},
                   .strides = {8, 8, 8},
                   .dilations = {1, 3},
                   .latent_dim = 64,
                   .audio_channels = 2};
  return m;
}

//! Every tensor of the three models under the checkpoint's own names, in load order.
inline std::vector<tensor::TensorSpec> stable_audio_checkpoint_tensors(const StableAudioModels& models) {
  std::vector<tensor::TensorSpec> all;
  for (const auto& t : dit_tensors(models.transformer)) {
    all.push_back({"model.diffusion_model." + t.name, t.shape});
  }
  for (const auto& t : oobleck_tensors(models.autoencoder, "pretransform.model")) {
    all.push_back({t.name, t.shape});
  }
  for (const auto& t : t5_tensors(models.text_encoder)) {
    all.push_back({"conditioner.conditioners.prompt.model." + t.name, t.shape});
  }
  return all;
}

}  // namespace vornek::audio::music::testing
