/*
 * Checks the transformer configuration without loading any weights: the preset values, the widths
 * derived from them, the texts of the validation errors, and the names and shapes of the tensors a
 * checkpoint must hold. The presets feed both the validation and the tensor list, so their widths
 * reappear in the expected shapes. Selected rows of each list are compared by position, which
 * fixes the load order as well as the contents.
 */
#include "audio/music/dit_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using vornek::audio::music::dit_tensors;
using vornek::audio::music::DitConfig;
using vornek::tensor::TensorSpec;

TEST(DitConfig, PresetsHoldThePublishedValuesAndPassTheBlocksChecks) {
  struct Row {
    const char* name;
    DitConfig config;
    std::size_t depth, dim, heads, head_dim, max_positions, inner, rope_dim, kv_heads;
  };
  // The last three columns are derived. For small, inner = 768·4 = 3072, rope_dim = 96/2 = 48 and
  // kv_heads = 768/96 = 8; for open1_0 they are 1536·4 = 6144, 64/2 = 32 and 768/64 = 12, so there
  // two query heads share each key/value head.
  const Row rows[] = {
      {"small", DitConfig::small(), 12, 768, 8, 96, 1032, 3072, 48, 8},
      {"open1_0", DitConfig::open1_0(), 24, 1536, 24, 64, 2048, 6144, 32, 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DitConfig& c = r.config;
    EXPECT_EQ(c.depth, r.depth);
    EXPECT_EQ(c.embed_dim, r.dim);
    EXPECT_EQ(c.num_heads, r.heads);
    EXPECT_EQ(c.head_dim, r.head_dim);
    EXPECT_EQ(c.max_positions, r.max_positions);
    EXPECT_EQ(c.ff_mult, 4.0);
    EXPECT_EQ(c.io_channels, 64u);
    EXPECT_EQ(c.cond_token_dim, 768u);
    EXPECT_EQ(c.timestep_features_dim, 256u);
    EXPECT_FALSE(c.qk_norm);
    EXPECT_EQ(c.inner(), r.inner);
    EXPECT_EQ(c.rope_dim(), r.rope_dim);
    auto kv =
        vornek::audio::music::cross_attention_kv_heads(c.cond_token_dim, c.num_heads, c.head_dim);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(kv.has_value()) << kv.error().message();
    EXPECT_EQ(*kv, r.kv_heads);
    auto ok = vornek::audio::music::check_dit_config(c);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }
}

TEST(DitConfig, DerivedWidthsTruncateSaturateAndKeepTheRotationInsideTheHead) {
  struct Row {
    std::size_t dim;
    double ff_mult;
    std::size_t inner;
  };
  // 3·2.5 = 7.5 truncates to 7. Negative, NaN and oversized products need explicit handling,
  // because converting such a double to an unsigned integer is undefined behaviour in C++.
  const Row inner_rows[] = {
      {32, 4.0, 128},
      {3, 2.5, 7},
      {32, -1.0, 0},
      {32, std::numeric_limits<double>::quiet_NaN(), 0},
      {32, 1e300, std::numeric_limits<std::size_t>::max()},
  };
  for (const Row& r : inner_rows) {
    DitConfig c;
    c.embed_dim = r.dim;
    c.ff_mult = r.ff_mult;
    EXPECT_EQ(c.inner(), r.inner) << r.dim << " × " << r.ff_mult;
  }
  // Half of max(head_dim, 64), but never wider than the head.
  const std::pair<std::size_t, std::size_t> rope_rows[] = {{96, 48}, {64, 32}, {128, 64}, {32, 32},
                                                           {8, 8},   {7, 7},   {66, 33}};
  for (const auto& [head_dim, rope_dim] : rope_rows) {
    DitConfig c;
    c.head_dim = head_dim;
    EXPECT_EQ(c.rope_dim(), rope_dim) << head_dim;
  }
}

TEST(DitConfig, ChecksRefuseWithTheirTexts) {
  using vornek::audio::music::check_attention_heads;
  using vornek::audio::music::check_fourier_features;
  using vornek::audio::music::check_rope_dim;
  using vornek::audio::music::check_rope_fits;
  using vornek::audio::music::cross_attention_kv_heads;
  // Generic, because the checks return results with different value types; an acceptance becomes a
  // text too, so that one comparison covers both outcomes.
  auto text = [](const auto& result) {
    return result.has_value() ? std::string("(accepted)") : result.error().message();
  };
  EXPECT_EQ(text(check_rope_dim(7)), "rope_dim must be even (got 7)");
  EXPECT_EQ(text(check_rope_fits(16, 8)), "rope_dim 16 cannot exceed head_dim 8");
  EXPECT_EQ(text(check_fourier_features(15)), "fourier feature out_features must be even (got 15)");
  // This one returns the error itself rather than a result, so it bypasses `text`.
  EXPECT_EQ(vornek::audio::music::cross_attention_without_context().message(),
            "cross-attention requires a kv_input");
  EXPECT_EQ(text(check_attention_heads(30, 4, 8)),
            "attention width 30 is not 4 heads of 8 channels");
  // 0 heads of 8 do multiply to a width of 0, yet this is refused, so the product test alone is
  // not enough.
  EXPECT_EQ(text(check_attention_heads(0, 0, 8)), "attention width 0 is not 0 heads of 8 channels");
  EXPECT_EQ(text(cross_attention_kv_heads(20, 4, 8)),
            "cross-attention context of 20 channels does not split into heads of 8");
  // 24 channels make 3 heads of 8, and 4 query heads leave a remainder of 1 over 3.
  EXPECT_EQ(text(cross_attention_kv_heads(24, 4, 8)),
            "4 query heads cannot share 3 key/value heads evenly");
  // A context wider than the queries would leave key/value heads no query reads.
  EXPECT_EQ(text(cross_attention_kv_heads(64, 4, 8)),
            "4 query heads cannot share 8 key/value heads evenly");

  EXPECT_EQ(text(check_rope_dim(0)), "(accepted)");
  EXPECT_EQ(text(check_rope_fits(8, 8)), "(accepted)");
  EXPECT_EQ(text(check_attention_heads(32, 4, 8)), "(accepted)");

  // A configuration is refused by the first check it fails.
  DitConfig odd_head = DitConfig::small();
  odd_head.embed_dim = 770;
  odd_head.num_heads = 110;
  odd_head.head_dim = 7;
  odd_head.cond_token_dim = 770;
  EXPECT_EQ(text(vornek::audio::music::check_dit_config(odd_head)),
            "rope_dim must be even (got 7)");
  DitConfig odd_features = DitConfig::small();
  odd_features.timestep_features_dim = 255;
  EXPECT_EQ(text(vornek::audio::music::check_dit_config(odd_features)),
            "fourier feature out_features must be even (got 255)");
}

struct DitTensorRow {
  std::size_t index;
  const char* name;
  std::vector<std::int64_t> shape;
};

// A failed ASSERT leaves this helper but not the calling test; it keeps an index past the end from
// being read.
void expect_dit_rows(const std::vector<TensorSpec>& tensors,
                     const std::vector<DitTensorRow>& rows) {
  for (const DitTensorRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.index, tensors.size());
    EXPECT_EQ(tensors[row.index], (TensorSpec{row.name, row.shape}));
  }
}

TEST(DitTensors, SmallPresetListsEveryTensorInLoadOrder) {
  const auto tensors = dit_tensors(DitConfig::small());
  // 4 tensors come before the layers, 11 belong to each layer and 7 follow, 143 in all. Layer n
  // starts at index 4 + 11n, so layer 11 covers 125 to 135 and the tail starts at 136.
  ASSERT_EQ(tensors.size(), 4u + 12u * 11u + 7u);
  std::set<std::string> names;
  for (const TensorSpec& t : tensors) names.insert(t.name);
  // The set drops duplicates, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(names.size(), tensors.size());
  // Weight shapes are output width, then input width. Several outputs are packed multiples: to_qkv
  // 3·768 = 2304, to_kv 2·768 = 1536, the feed-forward input projection 2·3072 = 6144, and
  // to_scale_shift_gate 6·768 = 4608.
  expect_dit_rows(tensors,
                  {
                      {0, "preprocess_conv.weight", {64, 64}},
                      {1, "postprocess_conv.weight", {64, 64}},
                      {2, "transformer.project_in.weight", {768, 64}},
                      {3, "transformer.project_out.weight", {64, 768}},
                      {4, "transformer.layers.0.pre_norm.gamma", {768}},
                      {5, "transformer.layers.0.self_attn.to_qkv.weight", {2304, 768}},
                      {6, "transformer.layers.0.self_attn.to_out.weight", {768, 768}},
                      {7, "transformer.layers.0.cross_attend_norm.gamma", {768}},
                      {8, "transformer.layers.0.cross_attn.to_q.weight", {768, 768}},
                      {9, "transformer.layers.0.cross_attn.to_kv.weight", {1536, 768}},
                      {10, "transformer.layers.0.cross_attn.to_out.weight", {768, 768}},
                      {11, "transformer.layers.0.ff_norm.gamma", {768}},
                      {12, "transformer.layers.0.ff.ff.0.proj.weight", {6144, 768}},
                      {13, "transformer.layers.0.ff.ff.2.weight", {768, 3072}},
                      {14, "transformer.layers.0.to_scale_shift_gate.1.weight", {4608, 768}},
                      {15, "transformer.layers.1.pre_norm.gamma", {768}},
                      {135, "transformer.layers.11.to_scale_shift_gate.1.weight", {4608, 768}},
                      {136, "timestep_features.weight", {128, 1}},
                      {137, "to_timestep_embed.0.weight", {768, 256}},
                      {138, "to_timestep_embed.0.bias", {768}},
                      {139, "to_timestep_embed.2.weight", {768, 768}},
                      {140, "to_timestep_embed.2.bias", {768}},
                      {141, "to_cond_embed.0.weight", {768, 768}},
                      {142, "to_cond_embed.2.weight", {768, 768}},
                  });
}

TEST(DitTensors, Open10PresetHasTheWideModelAndTheNarrowContext) {
  const auto tensors = dit_tensors(DitConfig::open1_0());
  ASSERT_EQ(tensors.size(), 4u + 24u * 11u + 7u);
  // Here to_kv is 1536 wide as 2·768, following the context and not the 1536-wide model, and
  // to_cond_embed stays at 768. Layer 23 starts at 4 + 23·11 = 257, which puts its to_kv, sixth in
  // the layer, at 262.
  expect_dit_rows(tensors, {
                               {2, "transformer.project_in.weight", {1536, 64}},
                               {3, "transformer.project_out.weight", {64, 1536}},
                               {5, "transformer.layers.0.self_attn.to_qkv.weight", {4608, 1536}},
                               {8, "transformer.layers.0.cross_attn.to_q.weight", {1536, 1536}},
                               {9, "transformer.layers.0.cross_attn.to_kv.weight", {1536, 768}},
                               {12, "transformer.layers.0.ff.ff.0.proj.weight", {12288, 1536}},
                               {13, "transformer.layers.0.ff.ff.2.weight", {1536, 6144}},
                               {262, "transformer.layers.23.cross_attn.to_kv.weight", {1536, 768}},
                               {268, "timestep_features.weight", {128, 1}},
                               {269, "to_timestep_embed.0.weight", {1536, 256}},
                               {272, "to_timestep_embed.2.bias", {1536}},
                               {273, "to_cond_embed.0.weight", {768, 768}},
                               {274, "to_cond_embed.2.weight", {768, 768}},
                           });
}

}  // namespace
