/*
 * Checks which autoencoder configurations validate and which tensors a configuration asks a
 * checkpoint for. A table of edits to the default configuration drives the validation test, which
 * also ties the two sides together: a rejected configuration must give an empty tensor list, an
 * accepted one must not. The shape test then looks up selected names in the default list, and the
 * order test compares the complete name list of a much smaller configuration. The tests work on
 * sizes and names alone, so no model is built.
 */
#include "audio/music/oobleck_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using vornek::audio::music::oobleck_tensors;
using vornek::audio::music::OobleckConfig;
using vornek::tensor::TensorSpec;
using vornek::tensor::TensorError;

// One edit to the default configuration and the outcome expected of it. The edit is a plain
// function pointer, so the lambdas in the table must capture nothing.
struct OobleckValidationCase {
  const char* name;
  void (*change)(OobleckConfig&);
  const char* text;  // empty: the configuration is accepted
};

// The rules in their order: a configuration that breaks several reports the first only.
const OobleckValidationCase k_oobleck_validation_cases[] = {
    {"default", [](OobleckConfig&) {}, ""},
    {"four levels and four strides, no dilations",
     [](OobleckConfig& c) {
       // Four channels against 4 + 1 = 5 breaks the length rule, and the cleared dilations break a
       // later one. The expected text proves that the lengths are checked first.
       c.channels = {8, 8, 8, 8};
       c.dilations.clear();
     },
     "OobleckConfig: channels.len() (4) must equal strides.len() (4) + 1"},
    {"a level more than the strides give", [](OobleckConfig& c) { c.channels.push_back(64); },
     "OobleckConfig: channels.len() (6) must equal strides.len() (4) + 1"},
    {"no levels and no strides",
     [](OobleckConfig& c) {
       // Equal lengths are still wrong when both are zero: 0 is not 0 + 1, so at least one level
       // is required.
       c.channels.clear();
       c.strides.clear();
     },
     "OobleckConfig: channels.len() (0) must equal strides.len() (0) + 1"},
    {"no dilations, no latent channels",
     [](OobleckConfig& c) {
       // Channels and strides keep their matching defaults here, so the check gets past the
       // lengths and must stop at the dilations before it reaches the latent width.
       c.dilations.clear();
       c.latent_dim = 0;
     },
     "OobleckConfig: dilations must be non-empty"},
    {"no latent and no audio channels",
     [](OobleckConfig& c) {
       c.latent_dim = 0;
       c.audio_channels = 0;
     },
     "OobleckConfig: latent_dim must be > 0"},
    {"no audio channels", [](OobleckConfig& c) { c.audio_channels = 0; },
     "OobleckConfig: audio_channels must be > 0"},
    {"one level, no strides",
     [](OobleckConfig& c) {
       // The smallest shape the length rule allows, 1 = 0 + 1. It has no strided blocks, yet must
       // still validate and yield tensors.
       c.channels = {16};
       c.strides.clear();
     },
     ""},
};

TEST(OobleckConfig, ValidationReportsTheFirstBrokenRuleAsALibraryError) {
  for (const auto& c : k_oobleck_validation_cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh default, so no edit carries over into the next one.
    OobleckConfig config = OobleckConfig::default_config();
    c.change(config);
    const auto valid = config.validate();
    // Compares the text's content, not the pointer, with the empty marker. An accepted case ends
    // here, because the checks below read an error that a valid result does not hold.
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
      EXPECT_FALSE(oobleck_tensors(config).empty());
      continue;
    }
    // Must be an ASSERT: error() may not be read when the result holds a value.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message(), c.text);
    EXPECT_EQ(valid.error().kind(), TensorError::Kind::Library);
    EXPECT_TRUE(oobleck_tensors(config).empty());
  }
}

// Position of the first tensor with this name, or list.size() when there is none. Callers must
// check the result against the size before they index with it.
std::size_t oobleck_index_of(const std::vector<TensorSpec>& list, const std::string& name) {
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const TensorSpec& t) { return t.name == name; });
  return static_cast<std::size_t>(it - list.begin());
}

TEST(OobleckConfig, DefaultTensorsHaveThePublishedNamesAndShapes) {
  const OobleckConfig config = OobleckConfig::default_config();
  // Pins the defaults first, since the counts and shapes below are worked out from them: 4 strides
  // give 4 blocks a half, 3 dilations give 3 units a block.
  EXPECT_EQ(config.channels, (std::vector<std::size_t>{128, 256, 512, 1024, 1024}));
  EXPECT_EQ(config.strides, (std::vector<std::size_t>{2, 4, 8, 8}));
  EXPECT_EQ(config.dilations, (std::vector<std::size_t>{1, 3, 9}));
  EXPECT_EQ(config.latent_dim, 64u);
  EXPECT_EQ(config.audio_channels, 2u);

  const std::vector<TensorSpec> list = oobleck_tensors(config);
  // Each half: two convolutions at its ends, a residual unit (6) and a snake, and four blocks
  // of three units, a snake and a convolution (21 each).
  ASSERT_EQ(list.size(), 2u * (2 + 6 + 1 + 2 + 4 * 21));
  // A set drops duplicates, so equal sizes mean that no two tensors share a name.
  std::set<std::string> names;
  for (const auto& t : list) names.insert(t.name);
  EXPECT_EQ(names.size(), list.size());

  // Block convolutions have a kernel of twice their stride: encoder block 0 has stride 2 and goes
  // from 128 to 256 channels, hence {256, 128, 4}. The decoder takes the strides from last to
  // first and its block weights put the input width first: block 1 goes from 1024 to 512 with
  // stride 8, hence {1024, 512, 16} and a bias of 512.
  const TensorSpec expected[] = {
      {"oobleck.encoder.pre_conv.weight", {128, 2, 7}},
      {"oobleck.encoder.pre_conv.bias", {128}},
      {"oobleck.encoder.blocks.0.res1.snake1.alpha", {1, 128, 1}},
      {"oobleck.encoder.blocks.0.res3.conv1.weight", {128, 128, 7}},
      {"oobleck.encoder.blocks.0.conv.weight", {256, 128, 4}},
      {"oobleck.encoder.blocks.1.conv.weight", {512, 256, 8}},
      {"oobleck.encoder.blocks.2.conv.weight", {1024, 512, 16}},
      {"oobleck.encoder.blocks.3.res2.conv2.weight", {1024, 1024, 1}},
      {"oobleck.encoder.blocks.3.conv.weight", {1024, 1024, 16}},
      {"oobleck.encoder.blocks.3.conv.bias", {1024}},
      {"oobleck.encoder.post_block.conv1.weight", {1024, 1024, 7}},
      {"oobleck.encoder.post_snake.alpha", {1, 1024, 1}},
      {"oobleck.encoder.final_conv.weight", {128, 1024, 3}},
      {"oobleck.encoder.final_conv.bias", {128}},
      {"oobleck.decoder.pre_conv.weight", {1024, 64, 7}},
      {"oobleck.decoder.pre_block.snake2.alpha", {1, 1024, 1}},
      {"oobleck.decoder.blocks.0.conv.weight", {1024, 1024, 16}},
      {"oobleck.decoder.blocks.0.res2.conv1.weight", {1024, 1024, 7}},
      {"oobleck.decoder.blocks.1.snake.alpha", {1, 1024, 1}},
      {"oobleck.decoder.blocks.1.conv.weight", {1024, 512, 16}},
      {"oobleck.decoder.blocks.1.conv.bias", {512}},
      {"oobleck.decoder.blocks.1.res1.conv1.weight", {512, 512, 7}},
      {"oobleck.decoder.blocks.2.conv.weight", {512, 256, 8}},
      {"oobleck.decoder.blocks.3.conv.weight", {256, 128, 4}},
      {"oobleck.decoder.blocks.3.res3.snake1.alpha", {1, 128, 1}},
      {"oobleck.decoder.post_snake.alpha", {1, 128, 1}},
      {"oobleck.decoder.final_conv.weight", {2, 128, 7}},
      {"oobleck.decoder.final_conv.bias", {2}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const std::size_t i = oobleck_index_of(list, e.name);
    // Stops at a missing name, which would otherwise index one past the end.
    ASSERT_LT(i, list.size());
    EXPECT_EQ(list[i].shape, e.shape);
  }
  EXPECT_EQ(list.front().name, "oobleck.encoder.pre_conv.weight");
  EXPECT_EQ(list.back().name, "oobleck.decoder.final_conv.bias");
}

TEST(OobleckConfig, TensorsComeInLoadOrderUnderTheGivenScope) {
  // Small enough to spell out in full: one stride gives one block a half, and two dilations give
  // units res1 and res2. Each half then has 2 + 12 + 3 + 6 + 3 = 26 names, 52 in all.
  OobleckConfig config{.channels = {8, 16},
                       .strides = {2},
                       .dilations = {1, 3},
                       .latent_dim = 4,
                       .audio_channels = 1};
  std::vector<std::string> names;
  for (const auto& t : oobleck_tensors(config, "ae")) names.push_back(t.name);
  // The six names of one residual unit in load order. The blocks, post_block and pre_block share
  // this layout.
  auto unit = [](const std::string& s) {
    return std::vector<std::string>{s + ".snake1.alpha", s + ".conv1.weight", s + ".conv1.bias",
                                    s + ".snake2.alpha", s + ".conv2.weight", s + ".conv2.bias"};
  };
  std::vector<std::string> expected{"ae.encoder.pre_conv.weight", "ae.encoder.pre_conv.bias"};
  auto add = [&](const std::vector<std::string>& more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  // Encoder blocks: units, then snake and convolution; decoder blocks the other way round.
  add(unit("ae.encoder.blocks.0.res1"));
  add(unit("ae.encoder.blocks.0.res2"));
  add({"ae.encoder.blocks.0.snake.alpha", "ae.encoder.blocks.0.conv.weight",
       "ae.encoder.blocks.0.conv.bias"});
  add(unit("ae.encoder.post_block"));
  add({"ae.encoder.post_snake.alpha", "ae.encoder.final_conv.weight", "ae.encoder.final_conv.bias",
       "ae.decoder.pre_conv.weight", "ae.decoder.pre_conv.bias"});
  add(unit("ae.decoder.pre_block"));
  add({"ae.decoder.blocks.0.snake.alpha", "ae.decoder.blocks.0.conv.weight",
       "ae.decoder.blocks.0.conv.bias"});
  add(unit("ae.decoder.blocks.0.res1"));
  add(unit("ae.decoder.blocks.0.res2"));
  add({"ae.decoder.post_snake.alpha", "ae.decoder.final_conv.weight",
       "ae.decoder.final_conv.bias"});
  // Comparing whole vectors catches a wrong order as well as a missing or an extra name.
  EXPECT_EQ(names, expected);
}

}  // namespace
