/*
 * Gives the T5-base sizes and derives from any configuration the names and shapes of the encoder's
 * tensors. The list is computed from the fields alone, so a change to a size changes every shape
 * that depends on it.
 */
#include "audio/music/t5_config.hpp"

#include <fmt/format.h>

namespace vornek::audio::music {

T5Config T5Config::t5_base() {
  T5Config c;
  c.vocab_size = 32128;
  c.d_model = 768;
  c.d_kv = 64;
  c.d_ff = 3072;
  c.num_layers = 12;
  c.num_heads = 12;
  c.relative_attention_num_buckets = 32;
  c.relative_attention_max_distance = 128;
  c.layer_norm_epsilon = 1e-6;
  c.pad_token_id = 0;
  c.eos_token_id = 1;
  c.decoder_start_token_id = 0;
  return c;
}

std::vector<tensor::TensorSpec> t5_tensors(const T5Config& c) {
  // 12 heads of 64 give 768, equal to d_model for T5-base only by the choice of sizes. The q, k
  // and v shapes go from d_model to this width and o goes back, so the two must not be swapped.
  const std::int64_t inner = c.num_heads * c.d_kv;
  std::vector<tensor::TensorSpec> out;
  // For T5-base the list has 99 entries: this one, 8 for each of 12 blocks, the single position
  // bias and the final norm.
  out.push_back({"shared.weight", {c.vocab_size, c.d_model}});
  for (std::int64_t i = 0; i < c.num_layers; ++i) {
    const std::string block = fmt::format("encoder.block.{}.layer.", i);
    out.push_back({block + "0.SelfAttention.q.weight", {inner, c.d_model}});
    out.push_back({block + "0.SelfAttention.k.weight", {inner, c.d_model}});
    out.push_back({block + "0.SelfAttention.v.weight", {inner, c.d_model}});
    out.push_back({block + "0.SelfAttention.o.weight", {c.d_model, inner}});
    // Only the first block holds the position bias; the others use it.
    if (i == 0) {
      out.push_back({block + "0.SelfAttention.relative_attention_bias.weight",
                     {c.relative_attention_num_buckets, c.num_heads}});
    }
    out.push_back({block + "0.layer_norm.weight", {c.d_model}});
    out.push_back({block + "1.DenseReluDense.wi.weight", {c.d_ff, c.d_model}});
    out.push_back({block + "1.DenseReluDense.wo.weight", {c.d_model, c.d_ff}});
    out.push_back({block + "1.layer_norm.weight", {c.d_model}});
  }
  out.push_back({"encoder.final_layer_norm.weight", {c.d_model}});
  return out;
}

}  // namespace vornek::audio::music
