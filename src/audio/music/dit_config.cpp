/*
 * Builds the two preset configurations, refuses dimensions the transformer's blocks cannot work
 * with, and lists the tensor names and shapes a configuration implies. check_dit_config runs the
 * single checks in turn and stops at the first failure. dit_tensors checks nothing itself, so its
 * shapes are meaningful only for a configuration that has passed. The functions keep no state
 * between calls.
 */
#include "audio/music/dit_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vornek::audio::music {

namespace {

using tensor::TensorError;

// What both published transformers share.
DitConfig dit_config_shared() {
  // Depth, width, heads and positions stay 0 here; each preset must fill them, and
  // check_attention_heads refuses heads left at zero.
  DitConfig c;
  c.ff_mult = 4.0;
  c.io_channels = 64;
  c.cond_token_dim = 768;
  c.timestep_features_dim = 256;
  c.qk_norm = false;
  return c;
}

std::int64_t dit_dim(std::size_t n) {
  return static_cast<std::int64_t>(n);
}

}  // namespace

DitConfig DitConfig::small() {
  DitConfig c = dit_config_shared();
  c.depth = 12;
  c.embed_dim = 768;
  c.num_heads = 8;
  c.head_dim = 96;
  // 12 seconds of latent frames at 86 a second.
  c.max_positions = 1032;
  return c;
}

DitConfig DitConfig::open1_0() {
  DitConfig c = dit_config_shared();
  c.depth = 24;
  c.embed_dim = 1536;
  c.num_heads = 24;
  c.head_dim = 64;
  c.max_positions = 2048;
  return c;
}

std::size_t DitConfig::inner() const {
  const double width = static_cast<double>(embed_dim) * ff_mult;
  // Written as a negation so that NaN, which fails every comparison, also returns 0 instead of
  // reaching the cast, where it would be undefined behaviour.
  if (!(width > 0.0)) return 0;
  constexpr double k_past_range = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to a 64-bit size is undefined, so the bound is tested
  // before the cast.
  if (width >= k_past_range) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(width);
}

std::size_t DitConfig::rope_dim() const {
  // Heads of 96 turn 48 channels and heads of 64 turn 32; heads of 40 also turn 32, and heads of
  // 20 all 20. The outer min keeps the result within head_dim, so check_dit_config has no need of
  // check_rope_fits.
  return std::min(std::max<std::size_t>(head_dim, 64) / 2, head_dim);
}

std::expected<void, TensorError> check_rope_dim(std::size_t rope_dim) {
  if (rope_dim % 2 == 0) return {};
  return std::unexpected(
      TensorError::shape(fmt::format("rope_dim must be even (got {})", rope_dim)));
}

std::expected<void, TensorError> check_rope_fits(std::size_t rope_dim, std::size_t head_dim) {
  if (rope_dim <= head_dim) return {};
  return std::unexpected(
      TensorError::shape(fmt::format("rope_dim {} cannot exceed head_dim {}", rope_dim, head_dim)));
}

std::expected<void, TensorError> check_fourier_features(std::size_t out_features) {
  if (out_features % 2 == 0) return {};
  return std::unexpected(TensorError::shape(
      fmt::format("fourier feature out_features must be even (got {})", out_features)));
}

std::expected<void, TensorError> check_attention_heads(std::size_t dim, std::size_t num_heads,
                                                       std::size_t head_dim) {
  // The zero tests come first because a width of 0 would otherwise match zero heads.
  if (num_heads != 0 && head_dim != 0 && dim == num_heads * head_dim) return {};
  return std::unexpected(TensorError::shape(
      fmt::format("attention width {} is not {} heads of {} channels", dim, num_heads, head_dim)));
}

std::expected<std::size_t, TensorError> cross_attention_kv_heads(std::size_t context_dim,
                                                                 std::size_t num_heads,
                                                                 std::size_t head_dim) {
  // Testing head_dim for zero first keeps the remainder from dividing by zero; refusing an empty
  // context makes kv_heads at least 1 for the division below.
  if (head_dim == 0 || context_dim == 0 || context_dim % head_dim != 0) {
    return std::unexpected(TensorError::shape(
        fmt::format("cross-attention context of {} channels does not split into heads of {}",
                    context_dim, head_dim)));
  }
  const std::size_t kv_heads = context_dim / head_dim;
  // With a context of 768, small gets 768 / 96 = 8 key/value heads for 8 query heads, one each;
  // open1_0 gets 768 / 64 = 12 for 24, so two query heads share each.
  if (num_heads % kv_heads != 0) {
    return std::unexpected(TensorError::shape(
        fmt::format("{} query heads cannot share {} key/value heads evenly", num_heads, kv_heads)));
  }
  return kv_heads;
}

TensorError cross_attention_without_context() {
  return TensorError::shape("cross-attention requires a kv_input");
}

std::expected<void, TensorError> check_dit_config(const DitConfig& config) {
  if (auto ok = check_attention_heads(config.embed_dim, config.num_heads, config.head_dim); !ok) {
    return ok;
  }
  // Only the error matters here; the head count is dropped. Zero query heads would pass this
  // remainder test, but the check above has already refused them.
  if (auto kv = cross_attention_kv_heads(config.cond_token_dim, config.num_heads, config.head_dim);
      !kv) {
    return std::unexpected(std::move(kv.error()));
  }
  if (auto ok = check_rope_dim(config.rope_dim()); !ok) return ok;
  return check_fourier_features(config.timestep_features_dim);
}

std::vector<tensor::TensorSpec> dit_tensors(const DitConfig& config) {
  const std::int64_t dim = dit_dim(config.embed_dim);
  const std::int64_t io = dit_dim(config.io_channels);
  const std::int64_t c = dit_dim(config.cond_token_dim);
  const std::int64_t inner = dit_dim(config.inner());
  const std::int64_t features = dit_dim(config.timestep_features_dim);
  std::vector<tensor::TensorSpec> out = {
      {"preprocess_conv.weight", {io, io}},
      {"postprocess_conv.weight", {io, io}},
      {"transformer.project_in.weight", {dim, io}},
      {"transformer.project_out.weight", {io, dim}},
  };
  for (std::size_t i = 0; i < config.depth; ++i) {
    const std::string layer = fmt::format("transformer.layers.{}.", i);
    // Weight shapes are {outputs, inputs}. The key/value projection follows the context width, not
    // the model's: it is 1536 by 768 in both presets, while to_qkv grows from 2304 by 768 to 4608
    // by 1536.
    const tensor::TensorSpec rows[] = {
        {"pre_norm.gamma", {dim}},
        {"self_attn.to_qkv.weight", {3 * dim, dim}},
        {"self_attn.to_out.weight", {dim, dim}},
        {"cross_attend_norm.gamma", {dim}},
        {"cross_attn.to_q.weight", {dim, dim}},
        {"cross_attn.to_kv.weight", {2 * c, c}},
        {"cross_attn.to_out.weight", {dim, dim}},
        {"ff_norm.gamma", {dim}},
        {"ff.ff.0.proj.weight", {2 * inner, dim}},
        {"ff.ff.2.weight", {dim, inner}},
        {"to_scale_shift_gate.1.weight", {6 * dim, dim}},
    };
    for (const tensor::TensorSpec& row : rows) out.push_back({layer + row.name, row.shape});
  }
  // Each frequency row yields two features, so 256 features need 128 rows; an odd count would lose
  // one in the halving, which check_fourier_features rules out.
  const tensor::TensorSpec tail[] = {
      {"timestep_features.weight", {features / 2, 1}},
      {"to_timestep_embed.0.weight", {dim, features}},
      {"to_timestep_embed.0.bias", {dim}},
      {"to_timestep_embed.2.weight", {dim, dim}},
      {"to_timestep_embed.2.bias", {dim}},
      {"to_cond_embed.0.weight", {c, c}},
      {"to_cond_embed.2.weight", {c, c}},
  };
  out.insert(out.end(), std::begin(tail), std::end(tail));
  return out;
}

}  // namespace vornek::audio::music
