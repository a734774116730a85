// The trainable Llama, Qwen2 and Mistral models with their LoRA layers, built in the libtorch
// library from tiny random weights: a fresh adapter computes exactly the base model, which is
// the inference decoder's model; the factors' names, scales and initial values; the target
// rule; QLoRA's shape check and its forward within the block format's error; the head checks
// and the refusals of the architectures.

#include "train/train_torch_api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "model_fixture.hpp"
#include "tensor/torch_library.hpp"
#include "train/ggml_block_codec.hpp"

namespace trainable_model_test {
namespace {

using namespace vornek::train;
using namespace vornek::train::testing;
namespace t = vornek::tensor;
using Strings = std::vector<std::string>;

#ifdef VORNEK_TORCH_LIBRARY

// The seven projections of a decoder layer: four in the attention, three in the feed-forward. With
// all of them targeted, a two-layer model gets 7 · 2 pairs of factors.
const Strings k_all = {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"};

// The defaults give a scale of alpha / rank = 8 / 4 = 2. An empty target list adapts nothing,
// which is how the tests below ask for the bare base model.
LoraShape lora_of(Strings targets, std::uint64_t rank = 4, float alpha = 8) {
  return LoraShape{rank, alpha, std::move(targets)};
}

// The model together with the store that holds its variables. The store is shared so that a test
// can hand it to a second build and see the same factors again.
struct Built {
  std::unique_ptr<TrainableModel> model;
  std::shared_ptr<VarMap> vars;
};

// Builds a LoRA or QLoRA model and marks the test as failed if that goes wrong, returning a null
// model beside the store. The last argument of build_model, the store of full fine-tuning, is null
// here, so that mode cannot be built through this helper.
Built build(const ModelShape& shape, const FixtureWeights& weights, LoraShape lora,
            BuildMode mode = BuildMode::lora(), TrainDtype dtype = TrainDtype::F32,
            std::shared_ptr<VarMap> vars = nullptr) {
  // Without a store from the caller each build gets its own, so factors drawn for one model never
  // turn up in the next.
  if (!vars) vars = api().new_var_map();
  ModelBuild b{shape, std::move(lora), mode, dtype, fetch_of(weights), &ggml_block_codec()};
  auto model = api().build_model(b, *vars, nullptr);
  if (!model) ADD_FAILURE() << model.error().message();
  return {model ? std::move(*model) : nullptr, vars};
}

// The counterpart of build for refusals: it returns the error's message, or the word "built" on
// success, so that a build that wrongly succeeds shows up as a readable mismatch of strings. Its
// store is always new, so it cannot show a conflict with existing variables.
std::string build_failure(const ModelShape& shape, const FixtureWeights& weights,
                          BuildMode mode = BuildMode::lora(), Strings targets = {}) {
  auto vars = api().new_var_map();
  ModelBuild b{shape,           lora_of(std::move(targets)), mode,
               TrainDtype::F32, fetch_of(weights),           &ggml_block_codec()};
  auto model = api().build_model(b, *vars, nullptr);
  return model ? "built" : model.error().message();
}

// The largest id is 39, the last one a vocabulary of 40 allows. Read as a batch, the first six ids
// are sequence 0 and the other six are sequence 1.
const std::vector<std::uint32_t> k_ids = {3, 17, 5, 39, 0, 22, 8, 11, 30, 2, 14, 6};  // [2, 6]

// Runs the first batch · seq ids of k_ids, so that product must not exceed 12; first() has that as
// its precondition. With 1 and 1 only the id 3 goes in.
Logits logits_of(TrainableModel& model, std::int64_t batch = 2, std::int64_t seq = 6) {
  auto out =
      model.logits(std::span(k_ids).first(static_cast<std::size_t>(batch * seq)), batch, seq);
  if (!out) ADD_FAILURE() << out.error().message();
  return out ? *out : Logits{};
}

// The inference decoder of the same weights: its logits after the first sequence of k_ids.
std::vector<float> decoder_last_logits(const ModelShape& shape, const FixtureWeights& weights) {
  auto torch = t::open_torch_library(VORNEK_TORCH_LIBRARY);
  EXPECT_TRUE(torch);
  t::DecoderShape d;
  d.vocab_size = static_cast<std::int64_t>(shape.vocab_size);
  d.hidden_size = static_cast<std::int64_t>(shape.hidden_size);
  d.intermediate_size = static_cast<std::int64_t>(shape.intermediate_size);
  d.layers = static_cast<std::int64_t>(shape.num_hidden_layers);
  d.heads = static_cast<std::int64_t>(shape.num_attention_heads);
  d.kv_heads = static_cast<std::int64_t>(shape.num_key_value_heads);
  // The decoder takes the head width as a field of its own, while the trainable model's shape
  // implies it: a hidden size of 32 with 4 heads gives 8.
  d.head_dim = static_cast<std::int64_t>(shape.hidden_size / shape.num_attention_heads);
  d.rms_norm_eps = shape.rms_norm_eps;
  d.rope_theta = shape.rope_theta;
  // Of the three architectures only Qwen2 has biases on the query, key and value projections. The
  // flag has to agree with the trainable model, or the two would compute different functions from
  // the same weights.
  d.qkv_bias = shape.arch == ModelArch::Qwen2;
  if (shape.rope_scaling) {
    const Llama3RopeShape& r = *shape.rope_scaling;
    d.rope_scaling = t::RotaryScaling{r.factor, r.low_freq_factor, r.high_freq_factor,
                                      static_cast<double>(r.original_max_position_embeddings)};
  }
  // The decoder pulls its weights by name from the same fixture the trainable model reads. at()
  // throws on a name the fixture lacks, so a difference in naming ends the test instead of passing
  // unseen.
  auto decoder = (*torch)->build_decoder(d, [&](const std::string& name) {
    const FixtureWeight& w = weights.at(name);
    return std::expected<t::FetchedWeight, t::TensorError>(
        t::FetchedWeight{t::HostTensor{w.shape, w.values}, {}});
  });
  EXPECT_TRUE(decoder) << decoder.error().message();
  // Only sequence 0 is run, and only its last position comes back. Its counterpart in the
  // trainable model's output is row 5 of batch entry 0, which starts at value 5 · 40 = 200.
  std::vector<std::int64_t> tokens(k_ids.begin(), k_ids.begin() + 6);
  auto out = (*decoder)->forward_last_logits(tokens, 0);
  EXPECT_TRUE(out) << out.error().message();
  return *out;
}

class EveryArchitecture : public ::testing::TestWithParam<ModelArch> {};

TEST_P(EveryArchitecture, AFreshAdapterComputesTheBaseModel) {
  const ModelShape shape = tiny_shape(GetParam());
  const FixtureWeights weights = random_weights(shape);
  // With no targets every projection stays plain and the store stays empty; this model is the
  // reference for the adapted one.
  Built plain = build(shape, weights, lora_of({}));
  Built adapted = build(shape, weights, lora_of(k_all));
  ASSERT_TRUE(plain.model && adapted.model);
  EXPECT_EQ(plain.vars->size(), 0u);
  // Two factors for each of 7 projections in each of 2 layers: 28 variables.
  EXPECT_EQ(adapted.vars->size(), 2u * 7 * 2);
  EXPECT_EQ(adapted.model->arch(), GetParam());

  const Logits base = logits_of(*plain.model);
  const Logits fresh = logits_of(*adapted.model);
  ASSERT_EQ(base.shape, (std::vector<std::int64_t>{2, 6, 40}));
  EXPECT_EQ(fresh.shape, base.shape);
  EXPECT_EQ(fresh.values, base.values);  // lora_B is zero: the delta adds exactly nothing

  // The base model is the one the inference decoder computes from the same weights.
  const std::vector<float> expected = decoder_last_logits(shape, weights);
  ASSERT_EQ(expected.size(), 40u);
  for (std::size_t j = 0; j < 40; ++j) {
    // The logits lie in the order batch, position, vocabulary, so 5 · 40 + j is the last position
    // of the first sequence. A tolerance is used because two separate implementations need not
    // round alike.
    EXPECT_NEAR(base.values[5 * 40 + j], expected[j], 1e-4) << j;
  }

  // A one-token batch runs without a mask and gives the first position of the longer one.
  const Logits one = logits_of(*plain.model, 1, 1);
  // Attention is causal, so position 0 depends on the first id alone, whatever follows it. Leaving
  // out the mask must therefore change nothing beyond rounding.
  for (std::size_t j = 0; j < 40; ++j) EXPECT_NEAR(one.values[j], base.values[j], 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Train, EveryArchitecture,
                         ::testing::Values(ModelArch::Llama, ModelArch::Qwen2, ModelArch::Mistral));

TEST(TrainableModels, Llama3ScalingStretchesTheLongWavelengths) {
  // Head width 8: wavelengths 2π·10^k for k = 0…3 around the bounds 16 and 64 of an original
  // context of 64, so one frequency stays, one is blended and two are divided by the factor.
  ModelShape shape = tiny_shape(ModelArch::Llama);
  // 32 / 4 gives the head width of 8 that the wavelengths above are worked out for, with one
  // rotary frequency per pair of elements, so four in all.
  shape.num_attention_heads = 4;
  shape.hidden_size = 32;
  const FixtureWeights weights = random_weights(shape);
  const Logits unscaled = logits_of(*build(shape, weights, lora_of({})).model);
  // Factor 8, low bound 1, high bound 4, original context 64. The limits are 64 / 4 = 16 and 64 /
  // 1 = 64: a wavelength of 6.28 stays, 62.8 is blended, and 628 and 6283 are stretched eightfold.
  shape.rope_scaling = Llama3RopeShape{8, 1, 4, 64};
  const Logits scaled = logits_of(*build(shape, weights, lora_of({})).model);
  // Without this check the comparison below would also pass if both sides ignored the scaling.
  EXPECT_NE(scaled.values, unscaled.values);
  const std::vector<float> expected = decoder_last_logits(shape, weights);
  for (std::size_t j = 0; j < 40; ++j) {
    EXPECT_NEAR(scaled.values[5 * 40 + j], expected[j], 1e-4) << j;
  }
}

TEST(LoraLayers, FactorNamesTargetsAndScales) {
  const ModelShape shape = tiny_shape(ModelArch::Llama);
  const FixtureWeights weights = random_weights(shape);
  // The scale is 16 / 8 = 2. The target "nothing" names no projection and is passed over without
  // an error, so the store holds just the factors of the other two.
  Built qv = build(shape, weights, lora_of({"q_proj", "v_proj", "nothing"}, 8, 16.0f));
  ASSERT_TRUE(qv.model);
  EXPECT_EQ(qv.vars->names(), (Strings{"model.layers.0.self_attn.q_proj.lora_A.weight",
                                       "model.layers.0.self_attn.q_proj.lora_B.weight",
                                       "model.layers.0.self_attn.v_proj.lora_A.weight",
                                       "model.layers.0.self_attn.v_proj.lora_B.weight",
                                       "model.layers.1.self_attn.q_proj.lora_A.weight",
                                       "model.layers.1.self_attn.q_proj.lora_B.weight",
                                       "model.layers.1.self_attn.v_proj.lora_A.weight",
                                       "model.layers.1.self_attn.v_proj.lora_B.weight"}));
  // Counted so that the loop cannot pass merely because the model lists too few projections: 2
  // targets in 2 layers must give 4.
  std::size_t adapted = 0;
  for (const ProjectionInfo& p : qv.model->projections()) {
    const bool target = p.path.ends_with("q_proj") || p.path.ends_with("v_proj");
    EXPECT_EQ(p.variant, target ? ProjectionInfo::Variant::Lora : ProjectionInfo::Variant::Plain)
        << p.path;
    if (target) {
      ++adapted;
      EXPECT_EQ(p.scale, 2.0f) << p.path;
    }
  }
  EXPECT_EQ(adapted, 4u);
  const auto a = qv.vars->var_values("model.layers.0.self_attn.v_proj.lora_A.weight");
  ASSERT_TRUE(a);
  // lora_A is [rank, inputs]: 8 rows over the hidden size of 32.
  EXPECT_EQ(a->shape, (std::vector<std::int64_t>{8, 32}));
  const auto b = qv.vars->var_values("model.layers.1.self_attn.v_proj.lora_B.weight");
  ASSERT_TRUE(b);
  // lora_B is [outputs, rank]. v_proj has 16 outputs, half the hidden size, because there are
  // fewer key-value heads than heads. The product of B and A is then [16, 32], the shape of the
  // weight it is added to.
  EXPECT_EQ(b->shape, (std::vector<std::int64_t>{16, 8}));

  // Capitals, a path in front and the output head match nothing.
  Built none = build(shape, weights, lora_of({"Q_PROJ", "self_attn.q_proj", "lm_head"}));
  // A target must equal the whole last part of a projection's path. "self_attn.q_proj" fails
  // although the paths do end with it, so this is no plain suffix test.
  ASSERT_TRUE(none.model);
  EXPECT_EQ(none.vars->size(), 0u);
  for (const ProjectionInfo& p : none.model->projections()) {
    EXPECT_EQ(p.variant, ProjectionInfo::Variant::Plain) << p.path;
  }

  // alpha / rank in f32.
  Built third = build(shape, weights, lora_of({"o_proj"}, 3, 1.0f));
  ASSERT_TRUE(third.model);
  for (const ProjectionInfo& p : third.model->projections()) {
    if (p.variant == ProjectionInfo::Variant::Lora) {
      // Compared exactly: 0.33333334f is the float nearest to 1 / 3, so a scale kept or rounded in
      // another way would show.
      EXPECT_EQ(p.scale, 0.33333334f) << p.path;
    }
  }
}

TEST(LoraLayers, FactorsStartKaimingUniformAndZeroAndAreReusedByName) {
  ModelShape shape = tiny_shape(ModelArch::Llama);
  // A hidden size of 64 and a rank of 16 give lora_A 1024 draws, enough for the largest of them to
  // lie close to the bound.
  shape.hidden_size = 64;
  shape.num_attention_heads = 8;
  shape.num_key_value_heads = 8;
  const FixtureWeights weights = random_weights(shape);
  // Fixes the random draws, so the check on the widest value below gives the same result on every
  // run.
  api().manual_seed(11);
  Built built = build(shape, weights, lora_of({"q_proj", "down_proj"}, 16, 16));
  ASSERT_TRUE(built.model);
  // The bound of the uniform draw is √(6 / fan-in), where the fan-in is the number of inputs, the
  // second dimension of lora_A.
  const double bound = std::sqrt(6.0 / 64);  // ≈ 0.3062
  const auto a = built.vars->var_values("model.layers.0.self_attn.q_proj.lora_A.weight");
  ASSERT_TRUE(a);
  float widest = 0;
  for (const float v : a->values) widest = std::max(widest, std::fabs(v));
  EXPECT_LE(widest, bound);
  EXPECT_GT(widest, 0.8 * bound);  // drawn over the whole range, not a narrower one
  // down_proj's fan-in is the intermediate size.
  const auto down = built.vars->var_values("model.layers.1.mlp.down_proj.lora_A.weight");
  ASSERT_TRUE(down);
  // down_proj reads the 48 intermediate values, so its bound is √(6 / 48) ≈ 0.354. A bound taken
  // from the hidden size would be narrower.
  for (const float v : down->values) ASSERT_LE(std::fabs(v), std::sqrt(6.0 / 48));
  for (const std::string& name : built.vars->names()) {
    if (!name.ends_with("lora_B.weight")) continue;
    const auto b = built.vars->var_values(name);
    ASSERT_TRUE(b);
    // Every element of lora_B must be zero. This is what makes a fresh adapter's delta vanish
    // whatever lora_A holds.
    EXPECT_EQ(std::count(b->values.begin(), b->values.end(), 0.0f),
              static_cast<std::ptrdiff_t>(b->values.size()))
        << name;
  }
  // A rebuild over the same store finds the factors by name and keeps their values.
  Built again = build(shape, weights, lora_of({"q_proj", "down_proj"}, 16, 16), BuildMode::lora(),
                      TrainDtype::F32, built.vars);
  ASSERT_TRUE(again.model);
  // 2 factors · 2 targets · 2 layers = 8, the same as after the first build: the second one added
  // nothing.
  EXPECT_EQ(built.vars->size(), 8u);
  // The values in a were read before the rebuild, so a fresh draw over the old factors would show
  // here.
  EXPECT_EQ(built.vars->var_values("model.layers.0.self_attn.q_proj.lora_A.weight")->values,
            a->values);
  // …and refuses one of another rank, naming the variable and both shapes.
  const std::string conflict = [&] {
    // Written out by hand because build would count the refusal as a test failure and
    // build_failure starts from an empty store. Rank 4 asks for a [4, 64] factor where the store
    // holds the [16, 64] one. Plain LoRA quantises nothing, so no codec is given.
    ModelBuild b{shape,           lora_of({"q_proj"}, 4, 4), BuildMode::lora(),
                 TrainDtype::F32, fetch_of(weights),         nullptr};
    auto m = api().build_model(b, *built.vars, nullptr);
    return m ? "built" : m.error().message();
  }();
  EXPECT_EQ(conflict,
            "variable 'model.layers.0.self_attn.q_proj.lora_A.weight' has shape [16, 64], asked "
            "for with shape [4, 64]");
}

TEST(LoraLayers, Bf16MakesBf16FactorsAndWeights) {
  const ModelShape shape = tiny_shape(ModelArch::Qwen2);
  const FixtureWeights weights = random_weights(shape);
  Built built = build(shape, weights, lora_of({"k_proj"}), BuildMode::lora(), TrainDtype::BF16);
  ASSERT_TRUE(built.model);
  EXPECT_EQ(built.model->dtype(), TrainDtype::BF16);
  for (const std::string& name : built.vars->names()) {
    // The factors take the type the model is built with, although the fixture's weights come in as
    // f32.
    EXPECT_EQ(built.vars->var_values(name)->dtype, TrainDtype::BF16) << name;
  }
  // Only the shape is checked: BF16 arithmetic rounds too coarsely for a comparison with the f32
  // values to be exact.
  const Logits out = logits_of(*built.model);
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 6, 40}));
}

TEST(TrainableModels, SixteenBitFilesAreWidenedToTheModelsType) {
  const ModelShape shape = tiny_shape(ModelArch::Llama);
  const FixtureWeights weights = random_weights(shape);
  // The files' values, and the same values rounded to each format and given as f32.
  for (const t::Dtype dtype : {t::Dtype::BF16, t::Dtype::F16}) {
    std::map<std::string, std::vector<std::uint8_t>> bytes;
    FixtureWeights rounded = weights;
    for (auto& [name, w] : rounded) {
      bytes[name] = t::float_bytes_as(dtype, w.values);
      // Going to 16 bits and back leaves exactly the numbers the narrow bytes stand for, so both
      // models start from the same values.
      w.values = *t::floats_of_bytes(dtype, bytes[name]);
    }
    // Plays the part of a 16-bit file: it returns the raw bytes labelled with their type and
    // leaves the widening to the model build.
    const BaseWeightFetch narrow =
        [&](const std::string& name) -> std::expected<BaseWeight, t::TensorError> {
      return BaseWeight{dtype, weights.at(name).shape, bytes.at(name)};
    };
    auto vars = api().new_var_map();
    ModelBuild b{shape, lora_of({}), BuildMode::lora(), TrainDtype::F32, narrow, nullptr};
    auto model = api().build_model(b, *vars, nullptr);
    ASSERT_TRUE(model) << model.error().message();
    // Exact equality is right here, because widening BF16 or F16 to f32 loses nothing.
    EXPECT_EQ(logits_of(**model).values,
              logits_of(*build(shape, rounded, lora_of({})).model).values);
  }
  // A type the trainer does not convert names the weight.
  const BaseWeightFetch ints =
      [&](const std::string& name) -> std::expected<BaseWeight, t::TensorError> {
    // The data can stay empty because the refusal is about the type. The embedding is the weight
    // named in the message, since the build meets it first.
    return BaseWeight{t::Dtype::I32, weights.at(name).shape, {}};
  };
  auto vars = api().new_var_map();
  ModelBuild b{shape, lora_of({}), BuildMode::lora(), TrainDtype::F32, ints, nullptr};
  auto refused = api().build_model(b, *vars, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "weight model.embed_tokens.weight has an element type the trainer does not convert "
            "(F32, F16 and BF16 are)");
}

TEST(QLoraLayers, ForwardIsThePlainForwardOverTheDecodedBlocks) {
  // Rows of 256 for Q4_K's blocks; the attention output and the feed-forward input quantised.
  ModelShape shape = tiny_shape(ModelArch::Llama);
  // A row of a weight is as long as the projection's input, so v_proj, o_proj and up_proj all have
  // rows of 256, one whole Q4_K block. down_proj would have rows of 64 and is left out of the
  // targets.
  shape.hidden_size = 256;
  shape.intermediate_size = 64;
  shape.num_attention_heads = 8;
  shape.num_key_value_heads = 4;
  shape.num_hidden_layers = 1;
  const FixtureWeights weights = random_weights(shape);
  const Strings targets = {"o_proj", "up_proj", "v_proj"};
  // The same targets over unquantised weights. The fresh factors add nothing, so these are the
  // exact logits against which each format's error is measured.
  const Logits exact = logits_of(*build(shape, weights, lora_of(targets)).model);
  // The Euclidean length of all the logits, used to make the error relative. Starting from 0.0
  // keeps the sum in double.
  const double norm = std::sqrt(
      std::inner_product(exact.values.begin(), exact.values.end(), exact.values.begin(), 0.0));
  const BlockCodec& codec = ggml_block_codec();
  for (const QuantKind kind :
       {QuantKind::Q8_0, QuantKind::Q5_0, QuantKind::Q4_K, QuantKind::Q4_0}) {
    SCOPED_TRACE(std::string(quant_kind_name(kind)));
    Built q = build(shape, weights, lora_of(targets), BuildMode::qlora(kind));
    ASSERT_TRUE(q.model);
    Strings quantised;
    for (const ProjectionInfo& p : q.model->projections()) {
      if (p.variant == ProjectionInfo::Variant::QLora) quantised.push_back(p.path);
    }
    // The projections are listed in the model's own order, v_proj before o_proj, not in the order
    // of the target list.
    EXPECT_EQ(quantised,
              (Strings{"model.layers.0.self_attn.v_proj", "model.layers.0.self_attn.o_proj",
                       "model.layers.0.mlp.up_proj"}));
    EXPECT_EQ(q.vars->size(), 6u);
    const Logits approx = logits_of(*q.model);

    // The same model with those weights replaced by their decoded blocks, computed plainly.
    FixtureWeights decoded = weights;
    for (const std::string& path : quantised) {
      FixtureWeight& w = decoded.at(path + ".weight");
      // Quantised by rows: shape[0] is the number of rows and shape[1] their length, which has to
      // be a whole number of blocks.
      auto blocks = codec.quantize(kind, w.values, w.shape[0], w.shape[1]);
      ASSERT_TRUE(blocks);
      auto back = codec.dequantize(kind, *blocks, w.shape[0] * w.shape[1]);
      ASSERT_TRUE(back);
      w.values = *back;
    }
    // A model without targets over the decoded weights. As lora_B is still zero in the quantised
    // model, both should compute the same function.
    const Logits plain = logits_of(*build(shape, decoded, lora_of({})).model);
    ASSERT_EQ(approx.shape, exact.shape);
    double squares = 0;
    for (std::size_t i = 0; i < exact.values.size(); ++i) {
      // The strict check of the two: against the decoded weights only arithmetic rounding may
      // differ. The looser bound after the loop measures what the format itself loses.
      EXPECT_NEAR(approx.values[i], plain.values[i], 1e-4) << i;
      const double d = approx.values[i] - exact.values[i];
      squares += d * d;
    }
    // And a b-bit format rounds each weight to within half its block's step, max / 2^(b−1):
    // an error of about 2^−b of the weights' spread, which the layer passes on to the logits;
    // three rounded weights, twice that at most.
    const int bits = kind == QuantKind::Q8_0 ? 8 : kind == QuantKind::Q5_0 ? 5 : 4;
    const double relative = std::sqrt(squares) / norm;
    // An error of exactly zero would mean that the layers still used the original weights.
    EXPECT_GT(relative, 0.0);
    // The limits are 4 / 256 ≈ 0.016 for Q8_0, 4 / 32 = 0.125 for Q5_0 and 4 / 16 = 0.25 for the
    // two 4-bit formats.
    EXPECT_LT(relative, 4.0 / (1 << bits));
  }
  // Rows that are no whole number of blocks.
  EXPECT_EQ(
      build_failure(tiny_shape(ModelArch::Llama), random_weights(tiny_shape(ModelArch::Llama)),
                    BuildMode::qlora(QuantKind::Q4_K), {"q_proj"}),
      "Q4_K quantises rows of a multiple of 256 elements, not 32");
}

TEST(TrainableModels, HeadChecksAndRefusals) {
  const ModelShape llama = tiny_shape(ModelArch::Llama);
  // No weights at all. The head checks must come before the first fetch, or these cases would
  // report a missing tensor instead.
  const FixtureWeights none;
  // A zero count is refused with the same message as an uneven division. The check has to test for
  // zero before it takes a remainder, since an integer remainder by zero is undefined.
  struct Case {
    std::uint64_t hidden, heads, kv_heads;
    const char* expected;
  } cases[] = {
      {4095, 32, 8, "hidden_size 4095 not divisible by num_attention_heads 32"},
      {4096, 32, 5, "num_attention_heads 32 not divisible by num_key_value_heads 5"},
      {4096, 32, 0, "num_attention_heads 32 not divisible by num_key_value_heads 0"},
      {4096, 0, 8, "hidden_size 4096 not divisible by num_attention_heads 0"},
  };
  for (const Case& c : cases) {
    ModelShape s = llama;
    s.hidden_size = c.hidden;
    s.num_attention_heads = c.heads;
    s.num_key_value_heads = c.kv_heads;
    EXPECT_EQ(build_failure(s, none), c.expected);
  }
  const std::string qwen2 =
      build_failure(tiny_shape(ModelArch::Qwen2), none, BuildMode::qlora(QuantKind::Q8_0));
  EXPECT_EQ(qwen2,
            "QLoRA on Qwen2 not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + Mistral "
            "land in phase 2)");
  EXPECT_EQ(qwen2.size(), 99u);
  const std::string mistral =
      build_failure(tiny_shape(ModelArch::Mistral), none, BuildMode::qlora(QuantKind::Q8_0));
  // Two more than Qwen2's 99, as the name Mistral is two letters longer.
  EXPECT_EQ(mistral.size(), 101u);
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(mistral.rfind("QLoRA on Mistral not yet implemented", 0), 0u);
  // Under plain LoRA the same architecture gets past the mode check and stops at the first weight
  // it asks for.
  EXPECT_EQ(build_failure(tiny_shape(ModelArch::Mistral), none),
            "cannot find tensor model.embed_tokens.weight");

  // A base weight of another shape names it with both shapes; Mistral always needs lm_head.
  const ModelShape m = tiny_shape(ModelArch::Mistral);
  FixtureWeights weights = random_weights(m);
  // Only the shape is swapped; 32 · 48 and 48 · 32 hold the same number of elements, so a check on
  // the element count alone would let this through.
  weights["model.layers.1.mlp.up_proj.weight"].shape = {32, 48};
  EXPECT_EQ(
      build_failure(m, weights),
      "shape mismatch for model.layers.1.mlp.up_proj.weight: expected [48, 32], got [32, 48]");
  // Fresh weights undo the swapped shape, which leaves the absent head as the one thing wrong.
  weights = random_weights(m);
  weights.erase("lm_head.weight");
  ModelShape tied = m;
  tied.tie_word_embeddings = true;
  EXPECT_EQ(build_failure(tied, weights), "cannot find tensor lm_head.weight");
}

TEST(TrainableModels, TiedEmbeddingsReadNoHead) {
  // Mistral is not in the list because it asks for lm_head even when the embeddings are tied, as
  // the previous test shows.
  for (const ModelArch arch : {ModelArch::Llama, ModelArch::Qwen2}) {
    ModelShape shape = tiny_shape(arch);
    shape.tie_word_embeddings = true;
    FixtureWeights weights = random_weights(shape);
    std::vector<std::string> fetched;
    auto vars = api().new_var_map();
    // The second argument of fetch_of collects the names the build asks for, which lets the test
    // see that the head was not even requested.
    ModelBuild b{
        shape,  lora_of({}), BuildMode::lora(), TrainDtype::F32, fetch_of(weights, &fetched),
        nullptr};
    auto model = api().build_model(b, *vars, nullptr);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "lm_head.weight"), 0);
    // With the head's weights set to the embedding's, the untied model computes the same.
    weights["lm_head.weight"] = weights["model.embed_tokens.weight"];
    shape.tie_word_embeddings = false;
    Built untied = build(shape, weights, lora_of({}));
    EXPECT_EQ(logits_of(**model).values, logits_of(*untied.model).values);
  }
}

TEST(TrainableModels, MistralWindowLimitsWhatEachPositionSees) {
  const ModelShape plain = tiny_shape(ModelArch::Mistral);
  const FixtureWeights weights = random_weights(plain);
  const Logits full = logits_of(*build(plain, weights, lora_of({})).model);
  // Rebuilds the model from the same weights with nothing but the window changed, so any
  // difference in the logits comes from the mask.
  const auto with_window = [&](std::uint64_t w) {
    ModelShape s = plain;
    s.sliding_window = w;
    return logits_of(*build(s, weights, lora_of({})).model);
  };
  // A window of s − 1 or more hides nothing.
  EXPECT_EQ(with_window(5).values, full.values);
  // Windows longer than the sequence of 6 are allowed and act like no window at all.
  EXPECT_EQ(with_window(100).values, full.values);
  // A window of 1: positions 0 and 1 see all they would anyway, position 2 no longer sees 0.
  const Logits narrow = with_window(1);
  // 80 values are positions 0 and 1 of the first sequence, 40 each. Values 80 to 119, compared
  // below, are position 2, which now attends to positions 1 and 2 only.
  for (std::size_t j = 0; j < 80; ++j) EXPECT_EQ(narrow.values[j], full.values[j]) << j;
  EXPECT_NE(std::vector<float>(narrow.values.begin() + 80, narrow.values.begin() + 120),
            std::vector<float>(full.values.begin() + 80, full.values.begin() + 120));
}

TEST(TrainableModels, FullFineTuneMakesEveryWeightAVariable) {
  const ModelShape shape = tiny_shape(ModelArch::Llama);
  const FixtureWeights weights = random_weights(shape);
  // Two separate stores, one for LoRA factors and one for base weights, so the test can tell which
  // of them the build fills.
  auto lora = api().new_var_map();
  auto full = api().new_var_map();
  ModelBuild b{shape,           lora_of(k_all),    BuildMode::full_fine_tune(),
               TrainDtype::F32, fetch_of(weights), nullptr};
  auto model = api().build_model(b, *lora, full.get());
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(lora->size(), 0u);  // no factors: the target list plays no part
  Strings expected;
  for (const auto& [name, w] : weights) expected.push_back(name);
  // The whole list is compared, so a weight left out and a variable too many both show, as would
  // another order of the names.
  EXPECT_EQ(full->names(), expected);
  // Each of the 2 layers has 7 projections and 2 norms, 18 in all; the embedding, the final norm
  // and the head make 21.
  EXPECT_EQ(full->size(), 21u);
  // The variables start from the base weights' values, not from a random draw.
  EXPECT_EQ(full->var_values("model.norm.weight")->values, weights.at("model.norm.weight").values);
  // The same build without the second store must come back as an error, because the weights would
  // have nowhere to live as variables.
  auto missing = api().build_model(b, *lora, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "FullFineTune requires train_varmap; got None");
}

#endif

}  // namespace
}  // namespace trainable_model_test
