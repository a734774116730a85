/*
 * Checks the building blocks of a diffusion transformer against the same maths written out by hand
 * with plain ATen calls. Each test puts small seeded tensors into a weight map under the names a
 * block loads, builds the block through a scoped view of that map, and compares its output with
 * the reference. Exact equality is used where values must pass through untouched, and a tolerance
 * where rounding can differ. One table-driven test covers the refusals and their exact texts.
 */
#include "audio/music/torch/dit_blocks.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using vornek::audio::music::torch_side::AdaLayerNorm;
using vornek::audio::music::torch_side::apply_rotary;
using vornek::audio::music::torch_side::Attention;
using vornek::audio::music::torch_side::FeedForward;
using vornek::audio::music::torch_side::FourierFeatures;
using vornek::audio::music::torch_side::GammaLayerNorm;
using vornek::audio::music::torch_side::modulate;
using vornek::audio::music::torch_side::RotaryTable;
using vornek::tensor::torch_side::WeightMapImpl;
using vornek::tensor::torch_side::Weights;

// Each call makes its own generator, so a tensor depends on its shape, seed and scale and not on
// test order or torch's global random state. Using one seed twice with the same shape would give
// equal tensors, hence the distinct seeds within a test.
at::Tensor blocks_random(at::IntArrayRef shape, std::uint64_t seed, double scale = 0.3) {
  at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  return at::randn(shape, gen, at::kFloat) * scale;
}

// On failure this records the error and returns a default table, so the calling test carries on
// with that table.
RotaryTable blocks_table(std::int64_t max_positions, std::int64_t rope_dim) {
  auto table = RotaryTable::build(max_positions, rope_dim);
  EXPECT_TRUE(table.has_value()) << table.error().message();
  return table.value_or(RotaryTable{});
}

// Sizes are compared first because allclose broadcasts and could accept a [1, 8] against a [3, 8].
// The ASSERT leaves this helper only; the calling test continues. The tolerance serves as both the
// relative and the absolute bound.
void expect_close(const at::Tensor& got, const at::Tensor& want, double tolerance = 1e-5) {
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_TRUE(at::allclose(got, want, tolerance, tolerance))
      << "largest difference " << (got - want).abs().max().item<float>();
}

TEST(DitRotary, TurnsHalfSplitPairsOfTheLeadingChannelsUpToTheTablesLength) {
  // rope 32 of a 64-channel head: pairs (i, i + 16) for i < 16 turn, channels 32–63 pass.
  const RotaryTable table = blocks_table(10, 32);
  // Axes are batch, heads, time and channels; ten time steps use the table to its last row.
  const at::Tensor x = blocks_random({1, 2, 10, 64}, 1);
  auto out = apply_rotary(x, table.cos(), table.sin());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->sizes(), x.sizes());
  // The channels past the rotation must be bit-identical, so no tolerance is allowed.
  EXPECT_TRUE(at::equal(out->narrow(-1, 32, 32), x.narrow(-1, 32, 32)));
  EXPECT_TRUE(at::equal(out->select(2, 0), x.select(2, 0)));  // cos 1, sin 0
  const auto xa = x.accessor<float, 4>();
  const auto oa = out->accessor<float, 4>();
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < 10; ++t) {
      for (int i = 0; i < 16; ++i) {
        // Channel pair i turns by t · 10000^(-i/16): at t = 3 and i = 8 that is 3 · 0.01 = 0.03
        // radians.
        const double angle = t * std::pow(10000.0, -i / 16.0);
        const double a = xa[0][h][t][i];
        const double b = xa[0][h][t][i + 16];
        EXPECT_NEAR(oa[0][h][t][i], a * std::cos(angle) - b * std::sin(angle), 1e-4);
        EXPECT_NEAR(oa[0][h][t][i + 16], a * std::sin(angle) + b * std::cos(angle), 1e-4);
      }
    }
  }

  // A head as wide as the rotation turns whole; a position past the table is torch's range
  // error.
  const RotaryTable whole = blocks_table(3, 8);
  const at::Tensor y = blocks_random({1, 1, 3, 8}, 2);
  auto turned = apply_rotary(y, whole.cos(), whole.sin());
  ASSERT_TRUE(turned.has_value()) << turned.error().message();
  // With rope_dim 8 the half is 4, so channel 1 pairs with channel 5. At position 2 the angle is 2
  // · 10000^(-1/4) = 0.2.
  const double angle = 2.0 * std::pow(10000.0, -1.0 / 4.0);
  EXPECT_NEAR(
      (*turned)[0][0][2][5].item<float>(),
      y[0][0][2][1].item<float>() * std::sin(angle) + y[0][0][2][5].item<float>() * std::cos(angle),
      1e-5);
  // Four time steps against a three-row table; the failure comes back as an error value of kind
  // Library, not as an exception.
  auto past = apply_rotary(blocks_random({1, 1, 4, 8}, 3), whole.cos(), whole.sin());
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vornek::tensor::TensorError::Kind::Library);
}

TEST(DitBlocks, RefuseWithTheirTexts) {
  WeightMapImpl map(at::kFloat);
  // The "self" scope has no to_out, which the missing-tensor row relies on.
  map.insert_tensor("self.to_qkv.weight", blocks_random({96, 32}, 1));
  map.insert_tensor("cross.to_q.weight", blocks_random({32, 32}, 2));
  // A 16-wide context with 8-channel heads has 2 key/value heads; keys and values together need 2
  // · 16 = 32 rows.
  map.insert_tensor("cross.to_kv.weight", blocks_random({32, 16}, 3));
  map.insert_tensor("cross.to_out.weight", blocks_random({32, 32}, 4));
  // Seven rows is what 15 / 2 truncates to, so the weight would fit the rounded-down half and only
  // a parity check can refuse the odd size.
  map.insert_tensor("ff.weight", blocks_random({7, 1}, 5));
  const Weights root(map, "");
  auto cross = Attention::new_cross(32, 16, 4, 8, false, root.push("cross"));
  ASSERT_TRUE(cross.has_value()) << cross.error().message();
  const RotaryTable narrow_head = blocks_table(2, 16);

  // The closures run in the loop at the end and capture by reference, so root, cross and
  // narrow_head must outlive the rows.
  struct Row {
    const char* text;
    std::function<std::string()> run;
  };
  // Generic because the rows return expected values of different types. An unexpected success
  // becomes "(accepted)", which fails the comparison with a readable text instead of reading an
  // error that is not there.
  auto text_of = [](const auto& result) {
    return result.has_value() ? std::string("(accepted)") : result.error().message();
  };
  const Row rows[] = {
      {"rope_dim must be even (got 7)", [&] { return text_of(RotaryTable::build(8, 7)); }},
      {"fourier feature out_features must be even (got 15)",
       [&] { return text_of(FourierFeatures::load(1, 15, root.push("ff"))); }},
      {"cross-attention requires a kv_input",
       [&] {
         return text_of(cross->forward(blocks_random({1, 2, 32}, 6), nullptr, nullptr));
       }},
      {"rope_dim 16 cannot exceed head_dim 8",
       [&] {
         return text_of(
             apply_rotary(blocks_random({1, 1, 2, 8}, 7), narrow_head.cos(), narrow_head.sin()));
       }},
      {"attention width 30 is not 4 heads of 8 channels",
       [&] { return text_of(Attention::new_self(30, 4, 8, false, root.push("self"))); }},
      {"4 query heads cannot share 3 key/value heads evenly",
       [&] { return text_of(Attention::new_cross(32, 24, 4, 8, false, root.push("cross"))); }},
      {"cannot find tensor self.to_out.weight",
       [&] { return text_of(Attention::new_self(32, 4, 8, false, root.push("self"))); }},
      {"expected a rank-3 tensor, got shape [2, 32]",
       [&] {
         // The context is null here as well, yet the rank text is wanted, so the rank check has to
         // come before the context check.
         return text_of(cross->forward(blocks_random({2, 32}, 8), nullptr, nullptr));
       }},
  };
  for (const Row& row : rows) EXPECT_EQ(row.run(), row.text);
}

// Attention written head by head: query head h scores against key/value head h · kv / heads.
at::Tensor blocks_reference_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                      std::int64_t heads, std::int64_t kv_heads,
                                      std::int64_t head_dim, const at::Tensor& to_out,
                                      const RotaryTable* rotary, bool qk_norm) {
  // Takes q, k and v already projected, as [batch, time, heads · head_dim], and slices the heads
  // from the last axis instead of reshaping, so it shares no head layout code with the block under
  // test.
  std::vector<at::Tensor> outs;
  for (std::int64_t h = 0; h < heads; ++h) {
    // Maps query heads to shared key/value heads: with 4 and 2 the indices are 0, 0, 1, 1; with 4
    // and 4 each head has its own.
    const std::int64_t j = h * kv_heads / heads;
    at::Tensor qh = q.narrow(-1, h * head_dim, head_dim);
    at::Tensor kh = k.narrow(-1, j * head_dim, head_dim);
    const at::Tensor vh = v.narrow(-1, j * head_dim, head_dim);
    if (qk_norm) {
      // Scales every query vector to length one. Rotation preserves length, so doing this before
      // the rotation rather than after changes nothing but rounding.
      qh = qh / qh.square().sum(-1, true).sqrt();
      kh = kh / kh.square().sum(-1, true).sqrt();
    }
    if (rotary != nullptr) {
      // apply_rotary wants a head axis, so one of size 1 is added and removed again. value()
      // throws on an error, which gtest reports as a failure.
      qh = apply_rotary(qh.unsqueeze(1), rotary->cos(), rotary->sin()).value().squeeze(1);
      kh = apply_rotary(kh.unsqueeze(1), rotary->cos(), rotary->sin()).value().squeeze(1);
    }
    // Scores are [batch, query time, key time]; the softmax runs over key time, so each query's
    // weights sum to one.
    const at::Tensor w =
        at::softmax(at::matmul(qh, kh.transpose(1, 2)) / std::sqrt(double(head_dim)), -1);
    outs.push_back(at::matmul(w, vh));
  }
  // Joins the heads in order back to the full width before the output projection, which has no
  // bias.
  return at::linear(at::cat(outs, -1), to_out);
}

TEST(DitAttention, MatchesAttentionWrittenHeadByHead) {
  WeightMapImpl map(at::kFloat);
  const at::Tensor qkv = blocks_random({96, 32}, 11);
  const at::Tensor out = blocks_random({32, 32}, 12);
  const at::Tensor to_q = blocks_random({32, 32}, 13);
  const at::Tensor narrow_kv = blocks_random({32, 16}, 14);
  const at::Tensor wide_kv = blocks_random({64, 32}, 15);
  // Scope "a" holds both to_qkv and the separate to_q and to_kv, so it serves self-attention and
  // the equal-heads cross-attention row. Scope "n" has the narrow key/value weight.
  map.insert_tensor("a.to_qkv.weight", qkv);
  map.insert_tensor("a.to_out.weight", out);
  map.insert_tensor("a.to_q.weight", to_q);
  map.insert_tensor("n.to_q.weight", to_q);
  map.insert_tensor("n.to_kv.weight", narrow_kv);
  map.insert_tensor("n.to_out.weight", out);
  map.insert_tensor("a.to_kv.weight", wide_kv);
  const Weights a(map, "a");
  const RotaryTable table = blocks_table(8, 8);
  // Five query steps against three context steps, so a mix-up of the two time axes would change
  // the shapes.
  const at::Tensor x = blocks_random({2, 5, 32}, 16, 1.0);
  const at::Tensor narrow_context = blocks_random({2, 3, 16}, 17, 1.0);
  const at::Tensor wide_context = blocks_random({2, 3, 32}, 18, 1.0);

  for (bool qk_norm : {false, true}) {
    SCOPED_TRACE(qk_norm ? "self, normalised" : "self");
    auto self = Attention::new_self(32, 4, 8, qk_norm, a);
    ASSERT_TRUE(self.has_value()) << self.error().message();
    auto got = self->forward(x, nullptr, &table);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // One projection yields 96 channels, split as query 0–31, key 32–63 and value 64–95.
    const at::Tensor p = at::linear(x, qkv);
    expect_close(*got,
                 blocks_reference_attention(p.narrow(-1, 0, 32), p.narrow(-1, 32, 32),
                                            p.narrow(-1, 64, 32), 4, 4, 8, out, &table, qk_norm));
  }

  struct CrossRow {
    const char* name;
    Weights weights;
    // The key/value head count follows from the context width over the 8-channel head: 16 gives 2,
    // 32 gives 4. It is listed for the reference; new_cross gets just the width.
    std::int64_t context_dim, kv_heads;
    at::Tensor to_kv, context;
  };
  const CrossRow rows[] = {
      {"two queries per key/value head", Weights(map, "n"), 16, 2, narrow_kv, narrow_context},
      {"one query per key/value head", a, 32, 4, wide_kv, wide_context},
  };
  for (const CrossRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto cross = Attention::new_cross(32, row.context_dim, 4, 8, false, row.weights);
    ASSERT_TRUE(cross.has_value()) << cross.error().message();
    auto got = cross->forward(x, &row.context, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const at::Tensor kv = at::linear(row.context, row.to_kv);
    expect_close(*got,
                 blocks_reference_attention(at::linear(x, to_q), kv.narrow(-1, 0, row.context_dim),
                                            kv.narrow(-1, row.context_dim, row.context_dim), 4,
                                            row.kv_heads, 8, out, nullptr, false));
    // Cross-attention never turns its queries and keys.
    auto with_table = cross->forward(x, &row.context, &table);
    ASSERT_TRUE(with_table.has_value()) << with_table.error().message();
    // Bit equality shows the table is ignored, since even a tiny rotation would alter the values.
    EXPECT_TRUE(at::equal(*with_table, *got));
  }
}

TEST(DitBlocks, FourierFeaturesOfZeroAreOnesThenZeros) {
  WeightMapImpl map(at::kFloat);
  // Eight frequencies for one input; a cosine and a sine of each make the 16 features.
  const at::Tensor w = blocks_random({8, 1}, 21, 1.0);
  map.insert_tensor("f.weight", w);
  auto features = FourierFeatures::load(1, 16, Weights(map, "f"));
  ASSERT_TRUE(features.has_value()) << features.error().message();
  const at::Tensor zero = features->forward(at::zeros({3, 1}));
  ASSERT_EQ(zero.sizes(), (at::IntArrayRef{3, 16}));
  // cos 0 = 1 fills the first half and sin 0 = 0 the second, which fixes the order of the halves
  // whatever the weights are.
  EXPECT_TRUE(at::equal(zero.narrow(-1, 0, 8), at::ones({3, 8})));
  EXPECT_TRUE(at::equal(zero.narrow(-1, 8, 8), at::zeros({3, 8})));
  const at::Tensor half = features->forward(at::full({1, 1}, 0.5f));
  // The angle is 2π · input · weight, so an input of 0.5 gives π times each weight.
  const at::Tensor f = w.squeeze(1) * 0.5 * 2.0 * M_PI;
  expect_close(half[0], at::cat({at::cos(f), at::sin(f)}));
}

TEST(DitBlocks, ModulationChunksComeInOrderAndZeroChunksLeaveTheInput) {
  const std::int64_t dim = 4;
  WeightMapImpl map(at::kFloat);
  // Row block k of the weight sums the activated ones to (k + 1) · SiLU(1).
  std::vector<at::Tensor> blocks;
  // For k = 2 every entry is 0.75, and four inputs of SiLU(1) ≈ 0.731 sum to 3 · 0.731 ≈ 2.193, so
  // a chunk's value tells its position.
  for (int k = 0; k < 6; ++k) blocks.push_back(at::full({dim, dim}, (k + 1) / double(dim)));
  map.insert_tensor("m.weight", at::cat(blocks, 0));
  map.insert_tensor("z.weight", at::zeros({6 * dim, dim}));
  const Weights root(map, "");
  auto ordered = AdaLayerNorm::load(dim, "m", root);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  const auto chunks = ordered->forward(at::ones({2, dim}));
  // SiLU(x) is x · sigmoid(x), which at 1 is sigmoid(1).
  const double silu_one = 1.0 / (1.0 + std::exp(-1.0));
  for (int k = 0; k < 6; ++k) {
    // The middle axis of size 1 lets a chunk broadcast over the time steps of its batch item.
    ASSERT_EQ(chunks[k].sizes(), (at::IntArrayRef{2, 1, dim}));
    expect_close(chunks[k], at::full({2, 1, dim}, (k + 1) * silu_one));
  }

  auto zero = AdaLayerNorm::load(dim, "z", root);
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  const auto z = zero->forward(blocks_random({2, dim}, 31, 1.0));
  const at::Tensor x = blocks_random({2, 5, dim}, 32, 1.0);
  // Chunks 0 and 3 go in as scales, 1 and 4 as shifts. Modulation computes x · (1 + scale) +
  // shift, so zeros give back x exactly.
  EXPECT_TRUE(at::equal(modulate(x, z[1], z[0]), x));
  EXPECT_TRUE(at::equal(modulate(x, z[4], z[3]), x));
  // Broadcast over time: each batch item takes its own scale and shift.
  const at::Tensor scale = at::tensor({1.0f, -0.5f}).reshape({2, 1, 1}).expand({2, 1, dim});
  const at::Tensor shift = at::tensor({0.25f, 2.0f}).reshape({2, 1, 1}).expand({2, 1, dim});
  // A scale of 1 doubles item 0 and a scale of -0.5 halves item 1, because the factor is 1 +
  // scale.
  expect_close(modulate(x, shift, scale), at::stack({x[0] * 2.0 + 0.25, x[1] * 0.5 + 2.0}));
}

TEST(DitBlocks, FeedForwardGatesTheFirstHalfAndTheNormHasNoShift) {
  WeightMapImpl map(at::kFloat);
  // The projection makes twice the inner width: 12 gated channels and 12 gates.
  const at::Tensor proj = blocks_random({2 * 12, 8}, 41);
  const at::Tensor down = blocks_random({8, 12}, 42);
  const at::Tensor gamma = blocks_random({8}, 43) + 1.0;
  map.insert_tensor("blk.ff.0.proj.weight", proj);
  map.insert_tensor("blk.ff.2.weight", down);
  map.insert_tensor("norm.gamma", gamma);
  auto ff = FeedForward::load(8, 12, Weights(map, "blk"));
  ASSERT_TRUE(ff.has_value()) << ff.error().message();
  const at::Tensor x = blocks_random({2, 3, 8}, 44, 1.0);
  const at::Tensor h = at::linear(x, proj);
  // The first half is multiplied by SiLU of the second; swapping the halves would give another
  // result, as only one of them passes through SiLU.
  expect_close(ff->forward(x),
               at::linear(h.narrow(-1, 0, 12) * at::silu(h.narrow(-1, 12, 12)), down));

  auto norm = GammaLayerNorm::load(8, 1e-5, Weights(map, "norm"));
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  const at::Tensor centred = x - x.mean(-1, true);
  // Population variance, divided by 8 and not 7, with the epsilon added inside the square root.
  // Gamma multiplies the result and nothing is added after it.
  const at::Tensor var = centred.square().mean(-1, true);
  expect_close(norm->forward(x), centred / at::sqrt(var + 1e-5) * gamma);
}

}  // namespace
