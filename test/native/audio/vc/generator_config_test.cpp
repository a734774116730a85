/*
 * Checks the generator's configuration rules and the tensor list derived from a configuration. The
 * first test walks a table of edits: a row starts from a fresh default configuration, changes it,
 * and compares the result of check_generator_config with the expected text, so the table also
 * fixes which error wins when several rules are broken. The second test takes the default
 * configuration and checks the list from generator_tensors by count, unique names, selected shapes
 * and relative order. Its name lookups return the first match, so they lean on the uniqueness
 * check that runs before them.
 */
#include "audio/vc/generator_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::audio::vc::testing {
namespace {

using tensor::TensorSpec;

// The edit is a plain function pointer, so a row's lambda must not capture anything. The error is
// the text after the common "nsf-hifigan load: " prefix, which the test adds itself.
struct ConfigCase {
  std::string_view name;
  void (*change)(GeneratorConfig&);
  std::string_view error;  // empty: accepted
};

// In the order of the checks: a configuration that breaks several reports the first only.
const ConfigCase kConfigCases[] = {
    {"default", [](GeneratorConfig&) {}, ""},
    {"no stages and no kernels, no residual blocks, no channels",
     [](GeneratorConfig& c) {
       c.upsample_rates.clear();
       c.upsample_kernel_sizes.clear();
       c.resblock_kernel_sizes.clear();
       c.upsample_initial_channel = 0;
     },
     "upsample_rates must be non-empty"},
    {"a kernel short, no residual blocks",
     [](GeneratorConfig& c) {
       c.upsample_kernel_sizes.pop_back();
       c.resblock_kernel_sizes.clear();
     },
     "upsample_rates len 4 != upsample_kernel_sizes len 3"},
    {"no residual kernels, one dilation list short",
     [](GeneratorConfig& c) {
       // Both residual lists are touched, yet the lengths 0 and 2 are not what gets reported:
       // emptiness is checked before the two lengths are compared.
       c.resblock_kernel_sizes.clear();
       c.resblock_dilation_sizes.pop_back();
     },
     "resblock_kernel_sizes must be non-empty"},
    {"a dilation list short, no channels",
     [](GeneratorConfig& c) {
       c.resblock_dilation_sizes.pop_back();
       c.upsample_initial_channel = 0;
     },
     "resblock_kernel_sizes len 3 != resblock_dilation_sizes len 2"},
    {"no channels", [](GeneratorConfig& c) { c.upsample_initial_channel = 0; },
     "upsample_initial_channel must be > 0"},
    {"channels halved to 0 by the fourth stage",
     [](GeneratorConfig& c) { c.upsample_initial_channel = 15; },
     "upsample_initial_channel 15 is too small for 4 stages (would reach 0 channels)"},
    {"one channel left after the fourth stage",
     [](GeneratorConfig& c) { c.upsample_initial_channel = 16; }, ""},
    // Past 31 stages a 32-bit shift would be undefined (x86 masks it: 32 stages of 512 would
    // pass); past 63 a 64-bit one. The largest channel count still fails at 64.
    {"32 stages",
     [](GeneratorConfig& c) {
       // Rates and kernels get the same new length; otherwise the length comparison would answer
       // first and the channel check would not be reached.
       c.upsample_rates.assign(32, 1);
       c.upsample_kernel_sizes.assign(32, 1);
     },
     "upsample_initial_channel 512 is too small for 32 stages (would reach 0 channels)"},
    {"64 stages",
     [](GeneratorConfig& c) {
       c.upsample_initial_channel = 0xffffffffu;
       c.upsample_rates.assign(64, 1);
       c.upsample_kernel_sizes.assign(64, 1);
     },
     "upsample_initial_channel 4294967295 is too small for 64 stages (would reach 0 channels)"},
};

TEST(VcGeneratorConfig, ChecksInOrder) {
  for (const ConfigCase& row : kConfigCases) {
    SCOPED_TRACE(row.name);
    GeneratorConfig config;
    row.change(config);
    const auto checked = check_generator_config(config);
    if (row.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      // Must stop here if the configuration was accepted, since there would be no error to read
      // below.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), GeneratorError::Kind::Load);
      EXPECT_EQ(checked.error().message(), "nsf-hifigan load: " + std::string(row.error));
    }
  }
}

TEST(VcGeneratorConfig, DefaultLayoutSpansFourHundredSamplesAFrame) {
  const GeneratorConfig config;
  EXPECT_EQ(config.samples_per_frame(), 400u);
  // The expected count works out as 3 + 3 × 6 = 21 convolutions a stage, 3 + 4 × 21 = 87 in all,
  // and 2 + 2 × 87 = 176 tensors with the embeddings.
  const std::vector<TensorSpec> tensors = generator_tensors(config);
  // 2 embeddings, conv_pre, the source projection, conv_post, and per stage ups, noise_convs,
  // cond and three blocks of 3 + 3 convolutions: each convolution a weight and a bias.
  ASSERT_EQ(tensors.size(), 2 + 2 * (3 + 4 * (3 + 3 * 6)));
  EXPECT_EQ(tensors.front(), (TensorSpec{"emb_pitch.weight", {256, 768}}));
  EXPECT_EQ(tensors[1], (TensorSpec{"emb_g.weight", {109, 256}}));
  EXPECT_EQ(tensors.back(), (TensorSpec{"conv_post.bias", {1}}));
  EXPECT_EQ(tensors[tensors.size() - 2], (TensorSpec{"conv_post.weight", {1, 32, 7}}));

  std::set<std::string> names;
  // insert() reports false for a name already present, so a duplicate fails with that name.
  for (const TensorSpec& t : tensors) EXPECT_TRUE(names.insert(t.name).second) << t.name;

  // An absent name gives {-1}, which no real tensor has as its shape. The table uses this to show
  // that block 12 does not exist: 4 stages of 3 blocks end at number 11.
  const auto shape_of = [&](std::string_view name) {
    const auto it = std::find_if(tensors.begin(), tensors.end(),
                                 [&](const TensorSpec& t) { return t.name == name; });
    return it == tensors.end() ? std::vector<std::int64_t>{-1} : it->shape;
  };
  using Shape = std::vector<std::int64_t>;
  // Channels halve from 512 through 256, 128 and 64 to 32. Block 4 is thus in stage 4 / 3 = 1 with
  // 128 channels, and 4 % 3 = 1 picks the second kernel, 7.
  const std::pair<std::string_view, Shape> kShapes[] = {
      {"conv_pre.weight", {512, 768, 7}},
      {"m_source.l_linear.weight", {1, 9, 1}},
      // Transposed: (in, out, kernel).
      {"ups.0.weight", {512, 256, 16}},
      {"ups.3.weight", {64, 32, 4}},
      {"ups.3.bias", {32}},
      // Two of the following stages' products wide, the last one a point.
      {"noise_convs.0.weight", {256, 1, 80}},
      {"noise_convs.1.weight", {128, 1, 8}},
      {"noise_convs.2.weight", {64, 1, 4}},
      {"noise_convs.3.weight", {32, 1, 1}},
      {"cond.2.weight", {64, 256, 1}},
      // Blocks 3i … 3i + 2 belong to stage i, with kernels 3, 7, 11.
      {"resblocks.0.convs1.0.weight", {256, 256, 3}},
      {"resblocks.4.convs2.2.weight", {128, 128, 7}},
      {"resblocks.11.convs1.2.bias", {32}},
      {"resblocks.11.convs2.2.weight", {32, 32, 11}},
      {"resblocks.12.convs1.0.weight", {-1}},
  };
  for (const auto& [name, shape] : kShapes) EXPECT_EQ(shape_of(name), shape) << name;

  // A stage's modules follow the previous stage's, in the builder's order.
  const auto index_of = [&](std::string_view name) {
    return std::find_if(tensors.begin(), tensors.end(),
                        [&](const TensorSpec& t) { return t.name == name; }) -
           tensors.begin();
  };
  // A weight comes before its bias, so comparing one module's last bias with the next one's first
  // weight shows that the first ends before the second begins.
  EXPECT_LT(index_of("m_source.l_linear.bias"), index_of("ups.0.weight"));
  EXPECT_LT(index_of("ups.0.bias"), index_of("noise_convs.0.weight"));
  EXPECT_LT(index_of("noise_convs.0.bias"), index_of("cond.0.weight"));
  EXPECT_LT(index_of("cond.0.bias"), index_of("resblocks.0.convs1.0.weight"));
  EXPECT_LT(index_of("resblocks.2.convs2.2.bias"), index_of("ups.1.weight"));
}

}  // namespace
}  // namespace vornek::audio::vc::testing
