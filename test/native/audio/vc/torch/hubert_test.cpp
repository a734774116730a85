// HuBERT-base on libtorch at its real size, over weights put straight into a map: the
// positional weight folded from its norm pair against loops in double, the whole network on a
// three-frame input against the computation written out in double (the group norm by hand, one
// head at a time, GELU from erf), the frame counts, the two stored shapes of the positional
// gain, and the build's failures. Then the model over checkpoint files the fixture writes: its
// refusals in their order, the read step's text, the length checks and a full-size forward.

#include "audio/vc/torch/hubert.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../../temp_dir.hpp"
#include "../hubert_fixture.hpp"
#include "audio/vc/hubert_layout.hpp"
#include "audio/vc/hubert_model.hpp"
#include "audio/vc/torch/models.hpp"

// The tests open this entry directly, so they do not depend on a library file lying beside the
// executable.
extern "C" const VornekTorchVcEntry vornek_torch_vc_entry;

namespace {

using vornek::audio::vc::hubert_tensors;
using vornek::audio::vc::HubertError;
using vornek::audio::vc::HubertModel;
using vornek::audio::vc::HubertNetwork;
using vornek::audio::vc::RvcVersion;
using vornek::audio::vc::testing::HubertCheckpointOptions;
using vornek::audio::vc::testing::write_hubert_checkpoint;
using vornek::audio::vc::torch_side::build_hubert_model;
using vornek::audio::vc::torch_side::hubert_positional_weight;
using vornek::audio::vc::torch_side::WeightMapImpl;

// The layers share their weights (a name's layer index is dropped before seeding), which keeps
// the map small; within a layer every role has its own, so that swapped roles show.
std::string hubert_role(const std::string& name) {
  // "encoder.layers.11.fc2.bias" becomes "encoder.layers.*.fc2.bias". Names without a layer index,
  // such as "encoder.layer_norm.weight", do not match and stay as they are.
  return std::regex_replace(name, std::regex(R"(^encoder\.layers\.\d+\.)"), "encoder.layers.*.");
}

// Weights scaled by their fan-in, norm gains around 1 and small biases: activations stay near
// unit size through the twelve layers.
at::Tensor hubert_random(const std::string& name, at::IntArrayRef shape, std::uint64_t seed) {
  // A generator of its own makes the values depend on the seed alone, not on what other tests drew
  // from the global one.
  at::Generator gen = at::detail::createCPUGenerator(seed);
  const at::Tensor noise = at::randn(shape, gen);
  // The group norm's tensors carry only an index in their names, so they have to be listed by
  // prefix.
  const bool gain = name.ends_with("weight_g") || name.find("norm") != std::string::npos ||
                    name.starts_with("feature_extractor.conv_layers.0.2.");
  // Must come before the general gain case, which would centre a norm's bias on 1.
  if (gain && name.ends_with("bias")) return noise * 0.1;
  if (gain) return noise * 0.1 + 1.0;
  if (name.ends_with("bias")) return noise * 0.05;
  // A convolution kernel is (out, in, width), so its fan-in is in times width; a matrix uses its
  // columns. One-dimensional tensors have to return above, since they have no shape[1].
  const std::int64_t fan_in = shape.size() == 3 ? shape[1] * shape[2] : shape[1];
  return noise / std::sqrt(static_cast<double>(fan_in));
}

// Names that differ only in their layer index get the same tensor, so twelve layers cost the
// memory of one.
WeightMapImpl hubert_map(std::uint64_t seed) {
  WeightMapImpl map(at::kFloat);
  std::map<std::string, at::Tensor> roles;
  for (const auto& spec : hubert_tensors()) {
    const std::string role = hubert_role(spec.name);
    auto [it, added] = roles.try_emplace(role);
    // The new role is already counted in roles.size(): the first gets seed + 1, the next seed + 2,
    // so no two roles share a seed.
    if (added) it->second = hubert_random(role, spec.shape, seed + roles.size());
    map.insert_tensor(spec.name, it->second);
  }
  return map;
}

// Built on first use and then shared as const. Tests that need a different map copy its entries
// into one of their own.
const WeightMapImpl& shared_hubert_map() {
  static const WeightMapImpl map = hubert_map(1);
  return map;
}

// Two sines with a peak below 0.7, the same on every call, so outputs of separate forwards can be
// compared.
std::vector<float> speech_like(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = 0.5f * std::sin(0.07f * i) + 0.2f * std::sin(0.31f * i + 1.0f);
  }
  return samples;
}

// A failed build is recorded here but does not stop the caller, which has to assert on the
// returned pointer before using it.
std::unique_ptr<HubertNetwork> build(const WeightMapImpl& map) {
  auto net = build_hubert_model(map);
  EXPECT_TRUE(net) << net.error().message();
  return net ? std::move(*net) : nullptr;
}

// ---- the reference, in double ----

at::Tensor w64(const WeightMapImpl& map, const std::string& name) {
  // Widening float to double is exact, so the reference works on the very weights the network has.
  // The name must exist, as the lookup is dereferenced unchecked.
  return map.find(name)->to(at::kDouble);
}

at::Tensor gelu_erf(const at::Tensor& x) {
  return 0.5 * x * (1.0 + at::erf(x / std::sqrt(2.0)));
}

// Over the last axis of x (T, C).
at::Tensor layer_norm_ref(const at::Tensor& x, const WeightMapImpl& map, const std::string& scope) {
  // The kept dimension makes the mean (T, 1), so that it broadcasts back over the channels.
  const at::Tensor mean = x.mean(at::IntArrayRef{-1}, true);
  // The squares are averaged over all channels, without Bessel's correction, as layer
  // normalisation requires.
  const at::Tensor var = (x - mean).pow(2).mean(at::IntArrayRef{-1}, true);
  return (x - mean) / at::sqrt(var + 1e-5) * w64(map, scope + ".weight") +
         w64(map, scope + ".bias");
}

// x (C, L): 32 groups of 16 channels, each normalised over its channels and time together.
at::Tensor group_norm_ref(const at::Tensor& x, const WeightMapImpl& map) {
  std::vector<at::Tensor> groups;
  for (std::int64_t g = 0; g < 32; ++g) {
    const at::Tensor part = x.narrow(0, g * 16, 16);
    const at::Tensor mean = part.mean();
    const at::Tensor var = (part - mean).pow(2).mean();
    groups.push_back((part - mean) / at::sqrt(var + 1e-5));
  }
  const std::string p = "feature_extractor.conv_layers.0.2.";
  // The statistics belong to a group, but gain and bias belong to a channel: unsqueeze turns (512)
  // into (512, 1) to apply them over time.
  return at::cat(groups) * w64(map, p + "weight").unsqueeze(1) + w64(map, p + "bias").unsqueeze(1);
}

at::Tensor linear_ref(const at::Tensor& x, const WeightMapImpl& map, const std::string& scope) {
  // Weights are stored as (out, in), so the transpose takes rows of x from (T, in) to (T, out).
  return x.mm(w64(map, scope + ".weight").t()) + w64(map, scope + ".bias");
}

// (T, 768)
at::Tensor hubert_reference(const WeightMapImpl& map, const std::vector<float>& samples) {
  const auto kernels = vornek::audio::vc::kHubertFrontEnd;
  at::Tensor x = at::tensor(samples, at::kFloat).to(at::kDouble).view({1, 1, -1});
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    const std::string p = "feature_extractor.conv_layers." + std::to_string(i);
    // No bias and no padding, so each stage shortens the signal; 1040 samples leave three steps
    // after the last one.
    x = at::conv1d(x, w64(map, p + ".0.weight"), {}, {kernels[i].stride});
    // The group norm follows the first convolution only and comes before its GELU. x[0] drops the
    // batch axis that the helper does not expect.
    if (i == 0) x = group_norm_ref(x[0], map).unsqueeze(0);
    x = gelu_erf(x);
  }
  // From here on x is (T, C): the transpose puts channels last for the norm, which runs before the
  // projection to 768.
  x = linear_ref(layer_norm_ref(x[0].t(), map, "layer_norm"), map, "post_extract_proj");
  const std::int64_t frames = x.size(0);

  // Zero padding of 64 on both sides, one window per kept step.
  const at::Tensor v = w64(map, "encoder.pos_conv.0.weight_v");
  // The reshape accepts the gain stored either flat or as (1, 1, 128).
  const at::Tensor g = w64(map, "encoder.pos_conv.0.weight_g").reshape({1, 1, 128});
  // One norm per kernel tap, taken over output and input channels together, which leaves 128
  // norms.
  const at::Tensor weight = g * v / v.pow(2).sum(at::IntArrayRef{0, 1}, true).sqrt();
  const at::Tensor padded = at::constant_pad_nd(x.t(), {64, 64});
  at::Tensor p = at::zeros({768, frames}, at::kDouble);
  // Padding 64 on both sides of a 128-tap kernel gives frames + 1 windows. Three frames give four,
  // and the loop leaves out the last so that the length is kept.
  for (std::int64_t t = 0; t < frames; ++t) {
    const at::Tensor window = padded.narrow(1, t, 128);  // (768, 128)
    // 16 groups of 48 channels make up the 768; a group's outputs see only that group's inputs.
    for (std::int64_t group = 0; group < 16; ++group) {
      const at::Tensor in = window.narrow(0, group * 48, 48);
      const at::Tensor ws = weight.narrow(0, group * 48, 48);  // (48 out, 48 in, 128)
      // narrow and select return views, so copy_ writes through them into p.
      p.narrow(0, group * 48, 48)
          .select(1, t)
          .copy_((ws * in.unsqueeze(0)).sum(at::IntArrayRef{1, 2}));
    }
  }
  p = p + w64(map, "encoder.pos_conv.0.bias").unsqueeze(1);
  // The positional signal is added to the projected features, not put in their place, and is
  // transposed back to (T, 768) for that.
  x = x + gelu_erf(p).t();
  // This norm runs once, ahead of the layers; nothing is normalised after the last one.
  x = layer_norm_ref(x, map, "encoder.layer_norm");

  for (std::int64_t l = 0; l < 12; ++l) {
    const std::string s = "encoder.layers." + std::to_string(l) + ".";
    // Each layer normalises its input for the attention branch, while the sum below adds to x as
    // it was before the norm.
    const at::Tensor h = layer_norm_ref(x, map, s + "self_attn_layer_norm");
    const at::Tensor q = linear_ref(h, map, s + "self_attn.q_proj");
    const at::Tensor k = linear_ref(h, map, s + "self_attn.k_proj");
    const at::Tensor vv = linear_ref(h, map, s + "self_attn.v_proj");
    std::vector<at::Tensor> heads;
    for (std::int64_t head = 0; head < 12; ++head) {
      const auto cut = [&](const at::Tensor& t) { return t.narrow(1, head * 64, 64); };
      // 0.125 is 1 / sqrt(64), the scale for heads of 64 channels.
      const at::Tensor scores = cut(q).mm(cut(k).t()) * 0.125;
      // Subtracting each row's maximum leaves the softmax unchanged, since the factor cancels in
      // the division, and keeps every exponent at or below zero so that exp cannot overflow.
      const at::Tensor e = at::exp(scores - std::get<0>(scores.max(1, true)));
      heads.push_back((e / e.sum(1, true)).mm(cut(vv)));
    }
    // Twelve heads of 64 channels join to 768 again before the output projection.
    x = x + linear_ref(at::cat(heads, 1), map, s + "self_attn.out_proj");
    const at::Tensor f = layer_norm_ref(x, map, s + "final_layer_norm");
    x = x + linear_ref(gelu_erf(linear_ref(f, map, s + "fc1")), map, s + "fc2");
  }
  return x;
}

TEST(HubertPositionalWeight, NormalisesEachKernelTapOverEveryChannel) {
  at::Generator gen = at::detail::createCPUGenerator(7);
  // Three different sizes, so that a norm taken over the wrong axes changes the result or the
  // shape.
  const at::Tensor v = at::randn({4, 2, 3}, gen);
  const at::Tensor g = at::rand({1, 1, 3}, gen) * 3.0 + 0.5;
  const at::Tensor w = hubert_positional_weight(g, v);
  ASSERT_EQ(w.sizes(), v.sizes());
  const auto vs = v.accessor<float, 3>();
  const auto gs = g.accessor<float, 3>();
  const auto ws = w.accessor<float, 3>();
  // Recomputes the norm of tap k over all 4 × 2 channel pairs and scales by that tap's gain.
  for (std::int64_t k = 0; k < 3; ++k) {
    double norm = 0;
    for (std::int64_t o = 0; o < 4; ++o) {
      for (std::int64_t c = 0; c < 2; ++c) norm += double(vs[o][c][k]) * vs[o][c][k];
    }
    norm = std::sqrt(norm);
    for (std::int64_t o = 0; o < 4; ++o) {
      for (std::int64_t c = 0; c < 2; ++c) {
        EXPECT_NEAR(ws[o][c][k], gs[0][0][k] * vs[o][c][k] / norm, 1e-6) << o << c << k;
      }
    }
  }
}

TEST(HubertNetwork, MatchesTheComputationWrittenOut) {
  const WeightMapImpl& map = shared_hubert_map();
  auto net = build(map);
  ASSERT_TRUE(net);
  // 400 + 2 · 320 samples: three frames, so that attention mixes frames and the positional
  // convolution's cut shows.
  const std::vector<float> samples = speech_like(1040);
  auto out = net->forward(samples);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->shape, (std::vector<std::int64_t>{1, 3, 768}));
  // Flattening (T, 768) row by row gives the same order as the output's (1, 3, 768).
  const at::Tensor want = hubert_reference(map, samples).reshape({-1});
  double largest = 0;
  for (std::size_t i = 0; i < out->values.size(); ++i) {
    const double expected = want[static_cast<std::int64_t>(i)].item<double>();
    largest = std::max(largest, std::abs(expected));
    // The bound is absolute near zero and grows with the value: an expected 3.0 allows 8e-4.
    ASSERT_NEAR(out->values[i], expected, 2e-4 * (1.0 + std::abs(expected))) << "at " << i;
  }
  EXPECT_GT(largest, 0.5);  // not a collapsed output that any network would match
}

TEST(HubertNetwork, GivesOneFramePer320SamplesFrom400) {
  auto net = build(shared_hubert_map());
  ASSERT_TRUE(net);
  const struct {
    std::size_t samples;
    std::int64_t frames;
  } cases[] = {{400, 1}, {719, 1}, {720, 2}, {16000, 49}};
  // The count is (samples - 400) / 320 + 1, rounded down: 719 leaves 319 and stays at one frame,
  // 720 reaches two, and 16000 gives 48 + 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto out = net->forward(speech_like(c.samples));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, c.frames, 768}));
    EXPECT_EQ(static_cast<std::int64_t>(vornek::audio::vc::hubert_frame_count(c.samples)),
              c.frames);
    for (const float value : out->values) ASSERT_TRUE(std::isfinite(value));
  }
}

TEST(HubertNetwork, InputsWithoutAFrameFailAsInferenceNotACrash) {
  auto net = build(shared_hubert_map());
  ASSERT_TRUE(net);
  // All lie below the 400 samples that one frame needs. The network is called directly here, so
  // the failure comes from its own forward and carries that prefix.
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{350}, std::size_t{399}}) {
    SCOPED_TRACE(n);
    auto out = net->forward(speech_like(n));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), HubertError::Kind::Inference);
    EXPECT_TRUE(out.error().text().starts_with("hubert forward: ")) << out.error().text();
  }
}

// Conversions share one network: forwards running at once must neither disturb each other nor
// the weights.
TEST(HubertNetwork, ConcurrentForwardsGiveTheSequentialResults) {
  auto net = build(shared_hubert_map());
  ASSERT_TRUE(net);
  const std::vector<float> short_input = speech_like(720);
  const std::vector<float> long_input = speech_like(3600);
  auto short_alone = net->forward(short_input);
  auto long_alone = net->forward(long_input);
  // The sequential results are dereferenced in the comparison below, so both must have succeeded.
  ASSERT_TRUE(short_alone && long_alone);
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because it changes while the threads run. Each thread writes only its
    // own slot, so the results need no lock; a failed forward leaves its slot empty and fails the
    // comparison.
    threads.emplace_back([&, i] {
      auto out = net->forward(i % 2 == 0 ? short_input : long_input);
      if (out) results[i] = std::move(out->values);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Compared exactly, without a tolerance: running beside other forwards must not change a
    // single value. The two input lengths make the threads work on different shapes.
    EXPECT_EQ(results[i], i % 2 == 0 ? short_alone->values : long_alone->values) << i;
  }
}

TEST(HubertNetwork, ReadsAFlatPositionalGainLikeTheWeightNormShape) {
  const WeightMapImpl& map = shared_hubert_map();
  WeightMapImpl flat(at::kFloat);
  for (const auto& spec : hubert_tensors()) flat.insert_tensor(spec.name, *map.find(spec.name));
  const std::string gain = "encoder.pos_conv.0.weight_g";
  // The reshape may share memory with the shared map's tensor; the clone gives the flat gain
  // storage of its own.
  flat.insert_tensor(gain, map.find(gain)->reshape({128}).clone());
  auto stored = build(map);
  auto flattened = build(flat);
  ASSERT_TRUE(stored && flattened);
  const std::vector<float> samples = speech_like(1040);
  auto a = stored->forward(samples);
  auto b = flattened->forward(samples);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->values, b->values);
}

// Each case starts from the full set and leaves out or replaces one tensor, so the error can name
// only that one. The (128, 1, 1) gain has the right number of elements on the wrong axis, which
// shows that the shape is compared and not just the size.
TEST(HubertNetwork, BuildFailsNamingTheMissingOrMisshapenTensor) {
  const WeightMapImpl& full = shared_hubert_map();
  const struct {
    std::string name;
    std::vector<std::int64_t> shape;  // empty: left out
    std::string message;
  } cases[] = {
      {"feature_extractor.conv_layers.0.2.weight",
       {},
       "cannot find tensor feature_extractor.conv_layers.0.2.weight"},
      {"encoder.layers.11.fc2.bias", {}, "cannot find tensor encoder.layers.11.fc2.bias"},
      {"encoder.pos_conv.0.weight_g", {}, "cannot find tensor encoder.pos_conv.0.weight_g"},
      {"encoder.pos_conv.0.weight_g",
       {128, 1, 1},
       "shape mismatch for encoder.pos_conv.0.weight_g"},
      {"feature_extractor.conv_layers.3.0.weight",
       {512, 512, 2},
       "shape mismatch for feature_extractor.conv_layers.3.0.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMapImpl map(at::kFloat);
    for (const auto& spec : hubert_tensors()) {
      // The named tensor is skipped even when a misshapen one is to be inserted below, so the map
      // never holds both.
      if (spec.name != c.name) map.insert_tensor(spec.name, *full.find(spec.name));
    }
    if (!c.shape.empty()) map.insert_tensor(c.name, at::zeros(c.shape));
    auto net = build_hubert_model(map);
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().kind(), HubertError::Kind::Tensor);
    EXPECT_TRUE(net.error().text().starts_with(c.message)) << net.error().text();
  }
}

// ---- the model over checkpoint files ----

namespace fs = std::filesystem;

// A checkpoint of `options`, written as `name` in `dir`.
fs::path hubert_checkpoint(const vornek::testing::TempDir& dir, const std::string& name,
                           const HubertCheckpointOptions& options) {
  const fs::path path = dir.file(name);
  write_hubert_checkpoint(path, options);
  return path;
}

vornek::audio::vc::VcTorchApi& vc_api() {
  return *vornek_torch_vc_entry.open();
}

// Writes one valid full-size checkpoint for the whole suite and loads it at most once through
// model(); tests add their own variants to the same scratch directory under other names.
class HubertModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pointer lets the directory be created and removed by the suite's hooks instead of during
    // static initialisation and exit.
    scratch_ = new vornek::testing::TempDir("vornek-hubert");
    valid_ = hubert_checkpoint(*scratch_, "hubert_base.pt", {});
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // Loaded once for the suite; null when the load failed (its error then fails the test).
  static const HubertModel* model() {
    // Initialised on the first call, which must come after SetUpTestSuite has set valid_. Later
    // calls return the same model, or report the same failure again.
    static const auto loaded = HubertModel::load(vc_api(), valid_, 0, RvcVersion::V2);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? &*loaded : nullptr;
  }

  static vornek::testing::TempDir* scratch_;
  static fs::path valid_;
};

vornek::testing::TempDir* HubertModelTest::scratch_ = nullptr;
fs::path HubertModelTest::valid_;

TEST_F(HubertModelTest, RefusesMissingPathThenV1ThenOtherDevicesBeforeReading) {
  const fs::path missing = scratch_->path() / "absent.pt";
  const std::string v1_text =
      "RVC v1 (256-dim legacy ContentVec) requires a different model topology than fairseq "
      "HuBERT-base; the current loader supports v2 only. Pass RvcVersion::V2 and a "
      "hubert_base.pt-compatible checkpoint, or open an issue if v1 support is required.";
  // The first two cases add a second fault, the version or the device, and still report the path.
  // The last two use an existing file, so that the version and the device are reached.
  const struct {
    fs::path path;
    std::uint8_t device;
    RvcVersion version;
    std::string message;
  } cases[] = {
      {missing, 0, RvcVersion::V1, "hubert load: weights path does not exist: " + missing.string()},
      {missing, 3, RvcVersion::V2, "hubert load: weights path does not exist: " + missing.string()},
      {valid_, 0, RvcVersion::V1, "hubert load: " + v1_text},
      {valid_, 1, RvcVersion::V2,
       "hubert load: device 1 is not available: this build computes on the CPU only (device 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto loaded = HubertModel::load(vc_api(), c.path, c.device, c.version);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), HubertError::Kind::Load);
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

// The default load opens the library beside the executable, which this test binary's directory
// does not hold: its failure comes after the checks that need no library.
TEST_F(HubertModelTest, TheDefaultLibraryFailsAsTheTensorKindAfterTheRequestChecks) {
  // Opened here for its error, which the last load below must repeat word for word.
  const auto library = vornek::audio::vc::vc_torch_api();
  ASSERT_FALSE(library) << "a vornek_torch.so beside the test binary";
  auto missing = HubertModel::load(scratch_->path() / "absent.pt", 0, RvcVersion::V2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HubertError::Kind::Load);
  auto v1 = HubertModel::load(valid_, 0, RvcVersion::V1);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().kind(), HubertError::Kind::Load);
  // Path, version and device are all acceptable this time, so the load gets as far as opening the
  // library, and the kind changes from Load to Tensor.
  auto unopened = HubertModel::load(valid_, 0, RvcVersion::V2);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().kind(), HubertError::Kind::Tensor);
  EXPECT_EQ(unopened.error().text(), library.error().message());
}

TEST_F(HubertModelTest, UnreadableCheckpointsNameTheReadStep) {
  HubertCheckpointOptions elsewhere;
  // A readable checkpoint whose weights lie under another key than the "model" the loader asks
  // for.
  elsewhere.state_key = "weights";
  const fs::path no_model = hubert_checkpoint(*scratch_, "no_model.pt", elsewhere);
  const fs::path text = scratch_->path() / "text.pt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // load reads it.
  std::ofstream(text) << "not a checkpoint";
  for (const fs::path& path : {no_model, text}) {
    SCOPED_TRACE(path);
    auto loaded = HubertModel::load(vc_api(), path, 0, RvcVersion::V2);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), HubertError::Kind::Load);
    const std::string prefix = "hubert load: read_pth(" + path.string() + ", key=model) failed: ";
    EXPECT_TRUE(loaded.error().message().starts_with(prefix)) << loaded.error().message();
    // The prefix must be followed by a reason, not end the message.
    EXPECT_GT(loaded.error().message().size(), prefix.size());
  }
}

// The file itself reads well and only the network's construction fails, so the kind is Tensor and
// the text has no "hubert load" step in it.
TEST_F(HubertModelTest, AMissingTensorFailsAsTheTensorKindNamingIt) {
  HubertCheckpointOptions partial;
  partial.left_out = "encoder.layers.5.fc1.weight";
  auto loaded = HubertModel::load(vc_api(), hubert_checkpoint(*scratch_, "partial.pt", partial), 0,
                                  RvcVersion::V2);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), HubertError::Kind::Tensor);
  EXPECT_EQ(loaded.error().text(), "cannot find tensor encoder.layers.5.fc1.weight");
}

TEST_F(HubertModelTest, ShortInputsFailWithTheirTextsLongerOnesGiveFrames) {
  const HubertModel* hubert = model();
  ASSERT_NE(hubert, nullptr);
  // There are two limits with a text each: below 320 samples the input is shorter than a frame
  // step, and from 320 to 399 it still yields no frame. 319 and 320 lie on either side of the
  // first limit, 399 and 400 of the second.
  const struct {
    std::size_t samples;
    std::string message;
  } refused[] = {
      {0,
       "hubert inference: input too short: 0 samples < one HuBERT frame (320 samples / 20 ms "
       "at 16 kHz)"},
      {319,
       "hubert inference: input too short: 319 samples < one HuBERT frame (320 samples / 20 "
       "ms at 16 kHz)"},
      {320,
       "hubert inference: input too short: 320 samples give no HuBERT frame (need at least "
       "400 samples)"},
      {350,
       "hubert inference: input too short: 350 samples give no HuBERT frame (need at least "
       "400 samples)"},
      {399,
       "hubert inference: input too short: 399 samples give no HuBERT frame (need at least "
       "400 samples)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.samples);
    auto out = hubert->forward(speech_like(c.samples));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), HubertError::Kind::Inference);
    EXPECT_EQ(out.error().message(), c.message);
  }
  for (const auto& [samples, frames] : {std::pair{400, 1}, std::pair{16000, 49}}) {
    SCOPED_TRACE(samples);
    auto out = hubert->forward(speech_like(samples));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, frames, 768}));
    for (const float value : out->values) ASSERT_TRUE(std::isfinite(value));
  }
}

TEST_F(HubertModelTest, AFlatPositionalGainLoadsLikeTheWeightNormShape) {
  HubertCheckpointOptions flat;
  flat.flat_positional_gain = true;
  auto flattened =
      HubertModel::load(vc_api(), hubert_checkpoint(*scratch_, "flat.pt", flat), 0, RvcVersion::V2);
  ASSERT_TRUE(flattened) << flattened.error().message();
  const std::vector<float> samples = speech_like(720);
  // The shared model serves as the comparison: the fixture must write the same weights for both
  // files apart from the gain's shape.
  ASSERT_NE(model(), nullptr);
  auto a = model()->forward(samples);
  auto b = flattened->forward(samples);
  ASSERT_TRUE(a && b);
  // Exact equality holds because only the stored shape differs, not a value.
  EXPECT_EQ(a->values, b->values);
}

}  // namespace
