// The T5 encoder on a tiny configuration against the computation written out head by head with
// plain tensor operations, its position buckets on known distances, and its load failures.

#include "audio/music/torch/t5_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/music/t5_conditioner.hpp"
#include "audio/music/t5_config.hpp"
#include "audio/music/torch/models.hpp"
#include "tensor/torch/weight_map.hpp"

// The C entry of the torch music library. The padded-prompt test opens it to get the interface
// that T5Conditioner::load takes; the other tests call build_text_encoder_model or the free
// functions directly.
extern "C" const VornekTorchMusicEntry vornek_torch_music_entry;

namespace {

using vornek::audio::music::T5Config;
using vornek::audio::music::torch_side::build_text_encoder_model;
using vornek::audio::music::torch_side::t5_relative_buckets;
using vornek::tensor::torch_side::WeightMapImpl;

// Small enough to compute by hand-written loops. The two heads of 8 together span 16, the same as
// d_model, so the q, k, v and o weights are all 16 by 16 and a transposed one would show in the
// values, not in the shape.
T5Config tiny_t5() {
  T5Config c;
  c.vocab_size = 64;
  c.d_model = 16;
  c.d_kv = 8;
  c.d_ff = 32;
  c.num_layers = 2;
  c.num_heads = 2;
  return c;
}

// The same shape and seed give the same tensor again, so a test can rebuild a weight instead of
// passing it around. The fill goes through the raw pointer in storage order, which is sound
// because at::empty returns a contiguous tensor.
at::Tensor t5_seeded(at::IntArrayRef shape, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  at::Tensor t = at::empty(shape, at::kFloat);
  float* p = t.data_ptr<float>();
  for (std::int64_t i = 0; i < t.numel(); ++i) p[i] = normal(gen);
  return t;
}

// Builders are given the prefix "conditioner"; the encoder's own tensors sit one level deeper,
// while the optional projection sits beside them as conditioner.t5_proj.
const std::string k_t5_scope = "conditioner.text_encoder.";

// Every tensor of the configuration, under the conditioner's scope, seeded by its place.
WeightMapImpl tiny_t5_weights(const T5Config& c) {
  WeightMapImpl map(at::kFloat);
  std::uint32_t seed = 1;
  for (const auto& spec : vornek::audio::music::t5_tensors(c)) {
    // A new seed per tensor keeps equal-shaped weights different, so an encoder that mixed up q
    // and k, or two blocks, would give other values.
    map.insert_tensor(k_t5_scope + spec.name, t5_seeded(spec.shape, seed++));
  }
  return map;
}

// Builds a fresh encoder from the map on each call, so it picks up tensors inserted since the last
// one. A failure is recorded and gives an empty vector, which then fails the caller's comparison
// too. EXPECT is used because ASSERT cannot return from a function that has a result.
std::vector<float> t5_encode(const WeightMapImpl& map, const std::vector<std::uint32_t>& ids) {
  auto encoder = build_text_encoder_model(tiny_t5(), map, "conditioner");
  EXPECT_TRUE(encoder) << encoder.error().message();
  if (!encoder) return {};
  auto out = (*encoder)->encode(ids);
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return {};
  EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(ids.size()), 16}));
  return out->values;
}

// Scales each row by its root mean square, with no mean subtracted and no bias added. A row (3, 4)
// has mean square 12.5 and root 3.54, so it becomes about (0.85, 1.13) before the weight w is
// applied. The small constant sits inside the root and keeps a zero row from dividing by zero.
at::Tensor t5_rms(const at::Tensor& x, const at::Tensor& w) {
  return x / at::sqrt((x * x).mean({1}, true) + 1e-6) * w;
}

// The published encoder, one head at a time, for sequences shorter than 9 tokens apart: every
// distance then has its exact bucket but 8, which starts the first logarithmic one.
at::Tensor t5_reference(const WeightMapImpl& map, const std::vector<std::uint32_t>& ids) {
  const T5Config c = tiny_t5();
  // Dereferences the lookup directly, so the map must hold each name asked for here, shared.weight
  // included.
  const auto w = [&](const std::string& name) { return *map.find(k_t5_scope + name); };
  const auto n = static_cast<std::int64_t>(ids.size());
  // Relative is the key's position minus the query's. Keys after the query use the upper 16
  // buckets: 3 gives 19, -3 gives 3 and 0 gives 0. The cap at 8 is right up to distance 8 itself
  // and a little beyond, which limits how long ids may be.
  const auto bucket = [](std::int64_t relative) {
    const std::int64_t distance = std::abs(relative);
    return (relative > 0 ? 16 : 0) + std::min<std::int64_t>(distance, 8);
  };
  // Block 0 alone holds a position bias, and the loop below adds it in each block. Its rows are
  // buckets and its columns are heads.
  const at::Tensor relative_bias =
      w("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight");
  std::vector<std::int64_t> id64(ids.begin(), ids.end());
  // The embedding rows enter the first block as they are, without scaling by the model width.
  at::Tensor x = w("shared.weight").index_select(0, at::tensor(id64, at::kLong));
  for (std::int64_t l = 0; l < c.num_layers; ++l) {
    const std::string p = "encoder.block." + std::to_string(l) + ".layer.";
    const at::Tensor h = t5_rms(x, w(p + "0.layer_norm.weight"));
    at::Tensor attended = at::zeros({n, c.d_model});
    for (std::int64_t head = 0; head < c.num_heads; ++head) {
      // Linear weights are stored as (out, in), so one head's share of q, k or v is a band of 8
      // rows: head 1 takes rows 8 to 15.
      const auto rows = [&](const char* m) {
        return w(p + "0.SelfAttention." + m + ".weight").narrow(0, head * c.d_kv, c.d_kv);
      };
      // Gives an n by n table of query against key. The scores are not divided by the root of the
      // head size, and no position is masked, so token 0 is attended to like the others.
      at::Tensor scores = h.mm(rows("q").t()).mm(h.mm(rows("k").t()).t());
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < n; ++j) {
          // Indexing a tensor gives a view, so the addition writes into scores itself.
          scores[i][j] += relative_bias[bucket(j - i)][head];
        }
      }
      const at::Tensor context = at::softmax(scores, 1).mm(h.mm(rows("v").t()));
      // The output weight is cut by columns, since its input is the heads laid side by side.
      // Summing each head's part equals projecting the joined heads at once.
      attended +=
          context.mm(w(p + "0.SelfAttention.o.weight").narrow(1, head * c.d_kv, c.d_kv).t());
    }
    // The residual adds to x before its normalization; h is used just inside the attention.
    x = x + attended;
    const at::Tensor f = t5_rms(x, w(p + "1.layer_norm.weight"));
    x = x + at::relu(f.mm(w(p + "1.DenseReluDense.wi.weight").t()))
                .mm(w(p + "1.DenseReluDense.wo.weight").t());
  }
  return t5_rms(x, w("encoder.final_layer_norm.weight"));
}

// The encoder's values come flat with a leading batch of 1, while the reference is [tokens,
// width], so both are compared as one row-major list. The size check comes first so that an empty
// result from a failed encode stops here.
void expect_t5_close(const std::vector<float>& got, const at::Tensor& want) {
  const at::Tensor flat = want.contiguous().reshape({-1});
  ASSERT_EQ(got.size(), static_cast<std::size_t>(flat.numel()));
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], flat[static_cast<std::int64_t>(i)].item<float>(), 1e-4) << "at " << i;
  }
}

// Nine tokens reach distance 8, the furthest the reference's buckets are meant for. The list holds
// both ends of the vocabulary, 0 and 63, and a repeated 9, whose two places differ through the
// position bias alone.
const std::vector<std::uint32_t> k_t5_ids = {5, 17, 3, 63, 0, 42, 1, 9, 9};

TEST(T5Encoder, BucketsDistancesBothWaysExactlyNearAndLogarithmicallyFar) {
  // With 32 buckets each direction has 16: distances 0 to 7 keep their own, and the rest follow 8
  // + 8 * ln(d / 8) / ln(128 / 8), rounded down and capped at 15. Distance 12 gives 9.17, so 9; 16
  // gives 10; 128 would give 16 and is capped. Positive distances add 16, so 200 ends at 31.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0},   {-1, 1},   {1, 17},  {-7, 7},    {7, 23},    {-8, 8},     {8, 24},
      {-12, 9}, {-16, 10}, {16, 26}, {-127, 15}, {-128, 15}, {-1000, 15}, {200, 31}};
  std::vector<std::int64_t> relative;
  for (const auto& c : cases) relative.push_back(c.first);
  const at::Tensor buckets = t5_relative_buckets(at::tensor(relative, at::kLong), 32, 128);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(buckets[static_cast<std::int64_t>(i)].item<std::int64_t>(), cases[i].second)
        << "distance " << cases[i].first;
  }
}

TEST(T5Encoder, MatchesThePublishedComputation) {
  const WeightMapImpl map = tiny_t5_weights(tiny_t5());
  expect_t5_close(t5_encode(map, k_t5_ids), t5_reference(map, k_t5_ids));
}

TEST(T5Encoder, ProjectsTheOutputWhenTheConditionerHasAProjection) {
  WeightMapImpl map = tiny_t5_weights(tiny_t5());
  // No flag turns the projection on: finding its tensors in the map does. The seeds lie far from
  // those of the encoder's own tensors, which count up from 1.
  const at::Tensor weight = t5_seeded({16, 16}, 500);
  const at::Tensor bias = t5_seeded({16}, 501);
  map.insert_tensor("conditioner.t5_proj.weight", weight);
  map.insert_tensor("conditioner.t5_proj.bias", bias);
  expect_t5_close(t5_encode(map, k_t5_ids), t5_reference(map, k_t5_ids).mm(weight.t()) + bias);
}

TEST(T5Encoder, IsWhatTheConditionerGivesForItsPaddedPrompt) {
  WeightMapImpl map = tiny_t5_weights(tiny_t5());
  vornek::audio::music::MusicTorchApi* api = vornek_torch_music_entry.open();
  const std::string tokenizer = std::string(VORNEK_MUSIC_FIXTURES) + "/t5_tokenizer.json";
  // "▁a" "▁drum" "▁loop" "</s>", then "<pad>".
  std::vector<std::uint32_t> ids = {45, 60, 63, 1};
  // Pads with id 0 to the length of 64 that is passed to load below.
  ids.resize(64, 0);
  // Taken before the projection is inserted into the same map, so it stays the unprojected result
  // for both comparisons.
  const std::vector<float> encoded = t5_encode(map, ids);

  auto plain =
      vornek::audio::music::T5Conditioner::load(*api, map, "conditioner", tiny_t5(), tokenizer, 64);
  ASSERT_TRUE(plain) << plain.error().message();
  auto prompt = (*plain)->encode("a drum loop");
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(prompt->embedding.shape, (std::vector<std::int64_t>{1, 64, 16}));
  // Compared exactly, without a tolerance, because both sides should run the same encoder on the
  // same ids.
  EXPECT_EQ(prompt->embedding.values, encoded);

  map.insert_tensor("conditioner.t5_proj.weight", t5_seeded({16, 16}, 700));
  map.insert_tensor("conditioner.t5_proj.bias", t5_seeded({16}, 701));
  auto projected =
      vornek::audio::music::T5Conditioner::load(*api, map, "conditioner", tiny_t5(), tokenizer, 64);
  ASSERT_TRUE(projected) << projected.error().message();
  auto projected_prompt = (*projected)->encode("a drum loop");
  ASSERT_TRUE(projected_prompt) << projected_prompt.error().message();
  EXPECT_EQ(projected_prompt->embedding.values, t5_encode(map, ids));
  // Without this, a projection ignored on both paths would still pass the line above.
  EXPECT_NE(projected_prompt->embedding.values, encoded);
}

TEST(T5Encoder, TakesTheEmbeddingFromAStackWhenTheSharedOneIsAbsent) {
  const WeightMapImpl full = tiny_t5_weights(tiny_t5());
  const std::vector<float> expected = t5_encode(full, k_t5_ids);
  const at::Tensor shared = *full.find(k_t5_scope + "shared.weight");
  // Same shape as the real embedding but other values, so reading it by mistake loads without
  // error and changes the output.
  const at::Tensor other = t5_seeded({64, 16}, 900);
  const struct {
    const char* name;
    const char* decoder;  // what the decoder's name holds, if anything
  } cases[] = {{"encoder.embed_tokens.weight", nullptr},
               {"decoder.embed_tokens.weight", nullptr},
               {"encoder.embed_tokens.weight", "shared"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMapImpl map(at::kFloat);
    for (const auto& spec : vornek::audio::music::t5_tensors(tiny_t5())) {
      if (spec.name != "shared.weight") {
        map.insert_tensor(k_t5_scope + spec.name, *full.find(k_t5_scope + spec.name));
      }
    }
    // With both stacks' names, the decoder's is read first.
    if (c.decoder != nullptr) {
      map.insert_tensor(k_t5_scope + "decoder.embed_tokens.weight", shared);
      map.insert_tensor(k_t5_scope + c.name, other);
    } else {
      map.insert_tensor(k_t5_scope + c.name, shared);
    }
    EXPECT_EQ(t5_encode(map, k_t5_ids), expected);
  }
}

// Each case spoils one thing in an otherwise complete map and compares the whole message. An empty
// drop matches no scoped name, and an empty replace inserts nothing. In the last case the
// projection's bias is absent as well, so its message also shows that the weight's shape is
// checked before the bias is looked up.
TEST(T5Encoder, LoadFailsOnTheFirstMissingOrMisshapenTensorAndEncodeOnBadIds) {
  const T5Config config = tiny_t5();
  const struct {
    const char* name;
    std::string drop;     // a tensor left out
    std::string replace;  // a tensor given another shape
    std::vector<std::int64_t> shape;
    std::string message;
  } cases[] = {
      {"missing",
       k_t5_scope + "encoder.block.1.layer.1.DenseReluDense.wo.weight",
       "",
       {},
       "cannot find tensor conditioner.text_encoder.encoder.block.1.layer.1.DenseReluDense.wo."
       "weight"},
      {"no embedding",
       k_t5_scope + "shared.weight",
       "",
       {},
       "cannot find tensor conditioner.text_encoder.shared.weight"},
      {"misshapen",
       "",
       k_t5_scope + "encoder.block.0.layer.0.SelfAttention.q.weight",
       {16, 15},
       "shape mismatch for conditioner.text_encoder.encoder.block.0.layer.0.SelfAttention.q."
       "weight: expected [16, 16], got [16, 15]"},
      {"projection without bias",
       "",
       "conditioner.t5_proj.weight",
       {16, 16},
       "cannot find tensor conditioner.t5_proj.bias"},
      {"misshapen projection",
       "",
       "conditioner.t5_proj.weight",
       {8, 16},
       "shape mismatch for conditioner.t5_proj.weight: expected [16, 16], got [8, 16]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMapImpl map(at::kFloat);
    std::uint32_t seed = 1;
    for (const auto& spec : vornek::audio::music::t5_tensors(config)) {
      if (k_t5_scope + spec.name != c.drop) {
        map.insert_tensor(k_t5_scope + spec.name, t5_seeded(spec.shape, seed++));
      }
    }
    // Zeros will do, as the build is expected to stop on a name or a shape before values matter.
    // For the projection cases this adds a new name instead of replacing one.
    if (!c.replace.empty()) map.insert_tensor(c.replace, at::zeros(c.shape));
    auto encoder = build_text_encoder_model(config, map, "conditioner");
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message(), c.message);
  }

  T5Config headless = config;
  headless.num_heads = 0;
  // A complete map, so the refusal below can come from the head count alone.
  const WeightMapImpl map = tiny_t5_weights(config);
  auto refused = build_text_encoder_model(headless, map, "conditioner");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "T5 encoder sizes must be positive (vocab_size 64, d_model 16, d_kv 8, d_ff 32, "
            "num_layers 2, num_heads 0)");

  auto encoder = build_text_encoder_model(config, map, "conditioner");
  ASSERT_TRUE(encoder) << encoder.error().message();
  // Ids run from 0 to 63, so 64 is the first one outside; the valid 3 before it shows that later
  // ids are checked too.
  const std::vector<std::uint32_t> outside = {3, 64};
  EXPECT_EQ((*encoder)->encode(outside).error().message(),
            "token id 64 is outside the vocabulary of 64");
  EXPECT_EQ((*encoder)->encode({}).error().message(), "the text encoder needs at least one token");
}

TEST(T5Encoder, BaseTensorListHasThePublishedNamesAndShapes) {
  const auto tensors = vornek::audio::music::t5_tensors(T5Config::t5_base());
  // The embedding, 8 per block, the first block's position bias, the final norm.
  ASSERT_EQ(tensors.size(), 1u + 12 * 8 + 1 + 1);
  // Block 0 takes places 1 to 9 because of its extra position bias, and each later block takes 8.
  // Block 1 therefore starts at 10 and block 11 at 10 + 10 * 8 = 90, ending at 97 with the final
  // norm at 98.
  const struct {
    std::size_t at;
    const char* name;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {0, "shared.weight", {32128, 768}},
      {1, "encoder.block.0.layer.0.SelfAttention.q.weight", {768, 768}},
      {4, "encoder.block.0.layer.0.SelfAttention.o.weight", {768, 768}},
      {5, "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {32, 12}},
      {6, "encoder.block.0.layer.0.layer_norm.weight", {768}},
      {7, "encoder.block.0.layer.1.DenseReluDense.wi.weight", {3072, 768}},
      {8, "encoder.block.0.layer.1.DenseReluDense.wo.weight", {768, 3072}},
      {10, "encoder.block.1.layer.0.SelfAttention.q.weight", {768, 768}},
      {97, "encoder.block.11.layer.1.layer_norm.weight", {768}},
      {98, "encoder.final_layer_norm.weight", {768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tensors[c.at].name, c.name);
    EXPECT_EQ(tensors[c.at].shape, c.shape);
  }
}

}  // namespace
