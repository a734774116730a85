/*
 * Tests the ATen Oobleck autoencoder without a trained checkpoint: a seeded generator fills a
 * weight map from the tensor list of a small config, the model is built from that map, and seeded
 * latents are decoded. Output is judged by shape and range, against a plain loop decoder reading
 * the same map, against a lone run when threads share one model, and against single precision for
 * narrower types. The remaining tests hand over bad latents, incomplete or misshapen maps and an
 * invalid config, and pin the exact error text. Because weights and latents depend on seeds alone,
 * two builds from one config and seed can be compared value by value.
 */
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../reference_conv1d.hpp"
#include "audio/music/oobleck_config.hpp"
#include "audio/music/torch/models.hpp"
#include "tensor/torch/weight_map.hpp"

namespace {

using vornek::audio::music::HostArray;
using vornek::audio::music::oobleck_tensors;
using vornek::audio::music::OobleckConfig;
using vornek::audio::music::TorchOobleck;
using vornek::audio::music::torch_side::build_oobleck_model;
using vornek::tensor::TensorError;
using vornek::tensor::TensorSpec;
using vornek::tensor::torch_side::WeightMapImpl;

// Weights drawn from `seed`, `scale` wide over the square root of their fan-in, so that the
// signal keeps its size from layer to layer; the snakes' α in [0.5, 1.5), as trained ones are
// positive.
void fill_oobleck_map(WeightMapImpl& map, const std::vector<TensorSpec>& list, std::uint64_t seed,
                      double scale) {
  // One generator serves the whole list, so each tensor's values depend on the seed and on what
  // was drawn before it. Reordering the list changes the weights; changing the map's dtype does
  // not change the draws, which are made in ATen's default float type.
  at::Generator gen = at::detail::createCPUGenerator(seed);
  for (const TensorSpec& t : list) {
    if (t.name.ends_with(".alpha")) {
      map.insert_tensor(t.name, at::rand(t.shape, gen) + 0.5);
      continue;
    }
    // A weight of shape [16, 8, 4] gives 8 · 4 = 32, so its values spread by scale / 5.66. A
    // tensor without three dimensions takes 1 and spreads by the full scale.
    const double fan_in = t.shape.size() == 3 ? double(t.shape[1] * t.shape[2]) : 1.0;
    map.insert_tensor(t.name, at::randn(t.shape, gen) * (scale / std::sqrt(fan_in)));
  }
}

// Returns null when the load is refused, after recording the failure, so a caller should assert on
// the pointer before decoding. The map dies with this call, so the model has to hold on to
// whatever tensors it needs itself.
std::unique_ptr<TorchOobleck> build_test_oobleck(const OobleckConfig& config, at::ScalarType dtype,
                                                 double scale, std::uint64_t seed = 7) {
  WeightMapImpl map(dtype);
  fill_oobleck_map(map, oobleck_tensors(config), seed, scale);
  auto built = build_oobleck_model(config, map, "oobleck");
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a model.
  EXPECT_TRUE(built.has_value()) << built.error().message();
  return built ? std::move(*built) : nullptr;
}

// Gives latents in row-major [batch, dim, frames] order: item b, channel c, frame t sits at (b ·
// dim + c) · frames + t. The pointer pair makes the vector copy the numbers out before the tensor
// is released.
HostArray oobleck_latents(std::int64_t batch, std::int64_t dim, std::int64_t frames,
                          std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  const at::Tensor z = at::randn({batch, dim, frames}, gen).contiguous();
  return HostArray{{batch, dim, frames}, {z.data_ptr<float>(), z.data_ptr<float>() + z.numel()}};
}

// Three levels, a stride of 2 and one of 4: 8 samples per frame.
const OobleckConfig k_small_oobleck{.channels = {8, 16, 16},
                                    .strides = {2, 4},
                                    .dilations = {1, 3},
                                    .latent_dim = 8,
                                    .audio_channels = 2};

TEST(MusicOobleck, DecodesEachFrameToTheStridesProductOfSamplesWithinTheUnitRange) {
  // Wide weights drive the final tanh into saturation, where a missing squash would show.
  const auto oobleck = build_test_oobleck(k_small_oobleck, at::kFloat, 4.0);
  ASSERT_NE(oobleck, nullptr);
  for (const std::int64_t frames : {1, 5}) {
    for (const std::int64_t batch : {1, 2}) {
      SCOPED_TRACE(testing::Message() << batch << " × " << frames);
      auto audio = oobleck->decode(oobleck_latents(batch, 8, frames, 3));
      ASSERT_TRUE(audio.has_value()) << audio.error().message();
      EXPECT_EQ(audio->shape, (std::vector<std::int64_t>{batch, 2, frames * 8}));
      // For 2 items of 5 frames this is 2 · 2 · 40 = 160 values. Asserted before the loop, since
      // an empty result would pass the range check unseen.
      ASSERT_EQ(audio->values.size(), static_cast<std::size_t>(batch * 2 * frames * 8));
      float largest = 0;
      for (float v : audio->values) {
        // Written as a positive range test so that NaN, for which both comparisons are false,
        // fails as well.
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        largest = std::max(largest, std::abs(v));
      }
      // Shows that the wide weights did reach saturation; with small outputs the range check above
      // would prove nothing about the squash.
      EXPECT_GT(largest, 0.99f);
    }
  }
}

// A decoder written out with loops, in double, for one batch item: [channel][time].
using OobleckSignal = std::vector<std::vector<double>>;

// Recomputes the decoder from the same weight map as the model, in double and one item at a time.
// Only strides and dilations come from the config; channel counts and kernel sizes follow from the
// stored tensors. Both constructor arguments are kept by reference and must outlive the object.
class OobleckReference {
 public:
  OobleckReference(const WeightMapImpl& map, const OobleckConfig& config)
      : map_(map), config_(config) {}

  // Runs the latents through an opening convolution and unit, then one upsampling block per
  // stride, then a last snake, convolution and tanh. The time axis grows only in the transposed
  // convolutions.
  OobleckSignal decode(OobleckSignal x) const {
    const std::string d = "oobleck.decoder.";
    x = conv(x, d + "pre_conv", 1, 3, 1);
    x = unit(x, d + "pre_block", 1);
    const std::size_t n = config_.strides.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string b = d + "blocks." + std::to_string(i);
      // Strides are taken from the end of the list: with {2, 3}, block 0 upsamples by 3 and block
      // 1 by 2.
      const auto s = static_cast<std::int64_t>(config_.strides[n - i - 1]);
      // The padding is half the stride rounded up: 2 for a stride of 3, 1 for 2, 2 for 4. With a
      // kernel of 2s the length becomes s · L for an even stride and s · L − 1 for an odd one.
      x = transposed(snake(x, b + ".snake"), b + ".conv", s, s - s / 2);
      for (std::size_t k = 0; k < config_.dilations.size(); ++k) {
        // Unit names count from 1 while the dilations are indexed from 0, so dilations[0] belongs
        // to res1.
        x = unit(x, b + ".res" + std::to_string(k + 1),
                 static_cast<std::int64_t>(config_.dilations[k]));
      }
    }
    x = conv(snake(x, d + "post_snake"), d + "final_conv", 1, 3, 1);
    for (auto& row : x) {
      for (double& v : row) v = std::tanh(v);
    }
    return x;
  }

 private:
  // The name must be in the map, as the result of find is dereferenced directly. The contiguous
  // layout is what lets snake index the raw data by channel.
  at::Tensor get(const std::string& name) const { return map_.find(name)->contiguous(); }

  // Applies v + sin²(αv) / α with one α per channel; α = 1 and v = π/2 give about 1.57 + 1 = 2.57.
  // The 1e-9 keeps the division defined at α = 0. The data is read as float, so the map must hold
  // single precision.
  OobleckSignal snake(const OobleckSignal& x, const std::string& scope) const {
    const at::Tensor alpha = get(scope + ".alpha");
    OobleckSignal y = x;
    for (std::size_t c = 0; c < y.size(); ++c) {
      const double a = alpha.data_ptr<float>()[c];
      for (double& v : y[c]) v += std::pow(std::sin(a * v), 2) / (a + 1e-9);
    }
    return y;
  }

  OobleckSignal conv(const OobleckSignal& x, const std::string& scope, std::int64_t stride,
                     std::int64_t pad, std::int64_t dilation) const {
    return vornek::testing::reference_conv1d(x, get(scope + ".weight"), get(scope + ".bias"),
                                             stride, pad, dilation);
  }

  OobleckSignal transposed(const OobleckSignal& x, const std::string& scope, std::int64_t stride,
                           std::int64_t pad) const {
    return vornek::testing::reference_conv_transpose1d(x, get(scope + ".weight"),
                                                       get(scope + ".bias"), stride, pad);
  }

  // Residual unit: two snake and convolution pairs, then the input is added back. The sum needs
  // both convolutions to keep the length, which padding 3 · dilation does for a kernel of 7
  // (dilation 2 pads 6 on each side of a span of 13), and padding 0 for a kernel of 1.
  OobleckSignal unit(const OobleckSignal& x, const std::string& scope,
                     std::int64_t dilation) const {
    OobleckSignal h =
        conv(snake(x, scope + ".snake1"), scope + ".conv1", 1, 3 * dilation, dilation);
    h = conv(snake(h, scope + ".snake2"), scope + ".conv2", 1, 0, 1);
    for (std::size_t c = 0; c < h.size(); ++c) {
      for (std::size_t t = 0; t < h[c].size(); ++t) h[c][t] += x[c][t];
    }
    return h;
  }

  const WeightMapImpl& map_;
  const OobleckConfig& config_;
};

TEST(MusicOobleck, DecodeMatchesTheDecoderWrittenOutWithLoops) {
  // An odd stride tells s − ⌊s/2⌋ from ⌊s/2⌋ and the transposed length from s·L; the second
  // dilation tells the units' paddings apart.
  const OobleckConfig config{.channels = {2, 3, 4},
                             .strides = {2, 3},
                             .dilations = {1, 2},
                             .latent_dim = 2,
                             .audio_channels = 1};
  WeightMapImpl map(at::kFloat);
  fill_oobleck_map(map, oobleck_tensors(config), 11, 1.0);
  auto oobleck = build_oobleck_model(config, map, "oobleck");
  ASSERT_TRUE(oobleck.has_value()) << oobleck.error().message();

  const HostArray latents = oobleck_latents(2, 2, 3, 5);
  auto audio = (*oobleck)->decode(latents);
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  // 3 frames → 3·3 − 1 = 8 at the odd stride → 16 samples.
  ASSERT_EQ(audio->shape, (std::vector<std::int64_t>{2, 1, 16}));

  const OobleckReference reference(map, config);
  for (std::size_t b = 0; b < 2; ++b) {
    OobleckSignal z(2, std::vector<double>(3));
    for (std::size_t c = 0; c < 2; ++c) {
      // Undoes the flat layout of the latents: item 1, channel 0, frame 2 is read from (1 · 2 + 0)
      // · 3 + 2 = 8.
      for (std::size_t t = 0; t < 3; ++t) z[c][t] = latents.values[(b * 2 + c) * 3 + t];
    }
    const OobleckSignal expected = reference.decode(z);
    ASSERT_EQ(expected[0].size(), 16u);
    for (std::size_t t = 0; t < 16; ++t) {
      // With a single audio channel, item b starts at b · 16. The tolerance leaves room for the
      // model's float rounding against the reference's double.
      EXPECT_NEAR(audio->values[b * 16 + t], expected[0][t], 1e-5) << "item " << b << " at " << t;
    }
  }
}

TEST(MusicOobleck, DecodesAtOnceFromSeveralThreads) {
  const auto oobleck = build_test_oobleck(k_small_oobleck, at::kFloat, 1.0);
  ASSERT_NE(oobleck, nullptr);
  const HostArray latents = oobleck_latents(1, 8, 16, 9);
  const auto alone = oobleck->decode(latents);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();

  // Sized before the threads start and not resized afterwards, so the element address given to
  // each thread stays valid and no two threads write to the same vector.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&oobleck, &latents, out = &result] {
      for (int round = 0; round < 3; ++round) {
        auto audio = oobleck->decode(latents);
        // A failure in the first round leaves this thread's result empty, which the size check
        // after the joins reports.
        if (!audio) return;
        *out = std::move(audio->values);
      }
    });
  }
  // Joining first makes the workers' writes visible here and ends their use of the captured
  // references before any assertion can leave the test.
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), alone->values.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      ASSERT_NEAR(result[i], alone->values[i], 1e-6) << i;
    }
  }
}

TEST(MusicOobleck, HalfAndBrainFloatWeightsDecodeCloseToSinglePrecision) {
  const HostArray latents = oobleck_latents(1, 8, 4, 2);
  const auto reference = build_test_oobleck(k_small_oobleck, at::kFloat, 1.0)->decode(latents);
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  const struct {
    at::ScalarType dtype;
    // Half precision carries 11 significant bits and bfloat16 only 8, hence the looser bound for
    // the latter. The default seed gives each build the same weight draws as the reference.
    float tolerance;
  } cases[] = {{at::kHalf, 2e-2f}, {at::kBFloat16, 1e-1f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(at::toString(c.dtype));
    const auto oobleck = build_test_oobleck(k_small_oobleck, c.dtype, 1.0);
    ASSERT_NE(oobleck, nullptr);
    auto audio = oobleck->decode(latents);
    ASSERT_TRUE(audio.has_value()) << audio.error().message();
    ASSERT_EQ(audio->shape, reference->shape);
    for (std::size_t i = 0; i < audio->values.size(); ++i) {
      ASSERT_NEAR(audio->values[i], reference->values[i], c.tolerance) << i;
    }
  }
}

TEST(MusicOobleck, RefusesLatentsOfAnotherShapeBeforeReadingThem) {
  const auto oobleck = build_test_oobleck(k_small_oobleck, at::kFloat, 1.0);
  ASSERT_NE(oobleck, nullptr);
  const struct {
    HostArray latents;
    const char* text;
  } cases[] = {
      {{{8, 3}, std::vector<float>(24)},
       "latents of shape [8, 3] with 24 values, the autoencoder needs [B, 8, T]"},
      {{{1, 4, 3}, std::vector<float>(12)},
       "latents of shape [1, 4, 3] with 12 values, the autoencoder needs [B, 8, T]"},
      {{{1, 8, 3}, std::vector<float>(23)},
       "latents of shape [1, 8, 3] with 23 values, the autoencoder needs [B, 8, T]"},
      {{{1, 8, -3}, std::vector<float>(0)},
       "latents of shape [1, 8, -3] with 0 values, the autoencoder needs [B, 8, T]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto audio = oobleck->decode(c.latents);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error().kind(), TensorError::Kind::Shape);
    EXPECT_EQ(audio.error().message(), c.text);
  }
}

TEST(MusicOobleck, LoadNeedsEveryEncoderAndDecoderTensorAndReportsTheFirstMissing) {
  const OobleckConfig config{.channels = {8, 16},
                             .strides = {2},
                             .dilations = {1, 3},
                             .latent_dim = 4,
                             .audio_channels = 2};
  const std::vector<TensorSpec> list = oobleck_tensors(config);
  WeightMapImpl full(at::kFloat);
  fill_oobleck_map(full, list, 1, 0.3);
  // The complete map has to load first, so that the refusals below can be put down to the absent
  // tensor.
  ASSERT_TRUE(build_oobleck_model(config, full, "oobleck").has_value());

  // A map holding the list up to tensor k is refused naming tensor k: the load reads in the
  // list's order.
  WeightMapImpl growing(at::kFloat);
  for (const TensorSpec& t : list) {
    auto built = build_oobleck_model(config, growing, "oobleck");
    ASSERT_FALSE(built.has_value()) << t.name;
    EXPECT_EQ(built.error().message(), "cannot find tensor " + t.name);
    // Inserted only after the refusal is checked, so the first round meets an empty map and each
    // later one lacks its own tensor and those after it.
    growing.insert_tensor(t.name, *full.find(t.name));
  }
  ASSERT_TRUE(build_oobleck_model(config, growing, "oobleck").has_value());

  // Each tensor alone missing, encoder ones included though no decode reads them.
  for (const TensorSpec& missing : list) {
    WeightMapImpl map(at::kFloat);
    for (const TensorSpec& t : list) {
      if (t.name != missing.name) map.insert_tensor(t.name, *full.find(t.name));
    }
    auto built = build_oobleck_model(config, map, "oobleck");
    ASSERT_FALSE(built.has_value()) << missing.name;
    EXPECT_EQ(built.error().message(), "cannot find tensor " + missing.name);
  }
}

TEST(MusicOobleck, LoadRefusesAMisshapenTensorAndAnInvalidConfiguration) {
  const OobleckConfig config{
      .channels = {8, 16}, .strides = {2}, .dilations = {1}, .latent_dim = 4, .audio_channels = 2};
  WeightMapImpl map(at::kFloat);
  fill_oobleck_map(map, oobleck_tensors(config), 1, 0.3);
  // A transposed convolution's weight is (in, out, kernel): the ordinary layout is refused.
  map.insert_tensor("oobleck.decoder.blocks.0.conv.weight", at::zeros({8, 16, 4}));
  // The replacement has as many elements as the right tensor, 8 · 16 · 4 = 512, so only a check of
  // the dimensions' order can tell them apart.
  auto misshapen = build_oobleck_model(config, map, "oobleck");
  ASSERT_FALSE(misshapen.has_value());
  EXPECT_EQ(misshapen.error().message(),
            "shape mismatch for oobleck.decoder.blocks.0.conv.weight: expected [16, 8, 4], got "
            "[8, 16, 4]");

  OobleckConfig invalid = config;
  invalid.latent_dim = 0;
  invalid.audio_channels = 0;
  // The map still holds the misshapen weight, yet the config error comes back: the config is
  // checked before the tensors. Of the two bad fields, latent_dim is the one reported.
  auto refused = build_oobleck_model(invalid, map, "oobleck");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TensorError::Kind::Library);
  EXPECT_EQ(refused.error().message(), "OobleckConfig: latent_dim must be > 0");
}

}  // namespace
