#pragma once
// A tiny MusicGen model for the tests: every size a few channels wide, but the published
// vocabulary of 2048 codes, the 4 codebooks and the codec's 640 samples a frame (320 for the
// AudioGen shape), so that frame, sample and logit counts are those of the real models. Its
// checkpoint holds every tensor the model reads, under the published names, with seeded values
// that keep the activations finite and of a moderate size.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio/music/musicgen_config.hpp"
#include "checkpoint_writer.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music::testing {

//! T5 of width 16 over the 64 tokens of the fixture tokenizer (t5_tokenizer.json), a codec of
//! 2 filters and 8 code channels, a decoder of width 32 (4 heads of 8) and 2 layers. The text
//! width differs from the decoder's, so the checkpoint holds the projection, as the published
//! ones do.
inline MusicGenConfig tiny_musicgen_config() {
  MusicGenConfig c;
  c.text_encoder.vocab_size = 64;
  c.text_encoder.d_model = 16;
  c.text_encoder.d_kv = 8;
  c.text_encoder.d_ff = 32;
  c.text_encoder.num_layers = 1;
  c.text_encoder.num_heads = 2;
  c.audio_codec.hidden_size = 8;
  c.audio_codec.codebook_dim = 8;
  c.audio_codec.num_filters = 2;
  c.decoder.hidden_size = 32;
  c.decoder.num_attention_heads = 4;
  c.decoder.ffn_dim = 64;
  c.decoder.num_hidden_layers = 2;
  return c;
}

//! The same model with AudioGen's codec: 16 kHz, 320 samples a frame.
inline MusicGenConfig tiny_audiogen_config() {
  MusicGenConfig c = tiny_musicgen_config();
  c.audio_codec.sampling_rate = 16000;
  c.audio_codec.upsampling_ratios = {8, 5, 4, 2};
  c.audio_codec.target_bandwidths = {1.5};
  return c;
}

//! The value a tensor of the checkpoint starts from and how far it spreads: gains of the
//! weight-normalised convolutions and norm weights around 1, so that each layer keeps the size
//! of its input, everything else small around 0.
inline float musicgen_fixture_value(const std::string& name, CheckpointValues& values) {
  if (name.ends_with(".weight_g")) return 1.0f + values.next(0.25f);
  if (name.ends_with("layer_norm.weight")) return 1.0f + values.next(0.1f);
  return values.next(0.1f);
}

//! Every tensor of musicgen_tensors(config), seeded. Answers the values written, tensor by
//! tensor.
inline std::expected<std::vector<std::vector<float>>, tensor::TensorError>
write_musicgen_checkpoint(const std::string& path, const MusicGenConfig& config,
                          std::uint64_t seed) {
  return write_drawn_checkpoint(path, musicgen_tensors(config), seed, "", musicgen_fixture_value);
}

}  // namespace vornek::audio::music::testing
