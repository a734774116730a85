/*
 * Lists the names and shapes of the tensors the network takes from its checkpoint, from the
 * waveform end to the last transformer layer. Two helpers append a weight and its bias, and the
 * widths come from the header's constants, so a change there moves the shapes here. The checkpoint
 * loader uses the names alone, to choose what it converts.
 */
#include "audio/vc/hubert_layout.hpp"

#include <fmt/format.h>

#include <string>

namespace vornek::audio::vc {

namespace {

void add_norm(std::vector<tensor::TensorSpec>& specs, const std::string& scope,
              std::int64_t width) {
  specs.push_back({scope + ".weight", {width}});
  specs.push_back({scope + ".bias", {width}});
}

// The weight is stored as (out, in): fc1 is (3072, 768) and fc2 (768, 3072).
void add_linear(std::vector<tensor::TensorSpec>& specs, const std::string& scope, std::int64_t out,
                std::int64_t in) {
  specs.push_back({scope + ".weight", {out, in}});
  specs.push_back({scope + ".bias", {out}});
}

}  // namespace

std::vector<tensor::TensorSpec> hubert_tensors() {
  std::vector<tensor::TensorSpec> specs;
  // The waveform is a single channel, so layer 0 is (512, 1, 10); later layers take the 512
  // channels before them, as (512, 512, 3) for layer 1.
  std::int64_t in = 1;
  for (std::size_t i = 0; i < kHubertFrontEnd.size(); ++i) {
    const std::string layer = fmt::format("feature_extractor.conv_layers.{}", i);
    specs.push_back({layer + ".0.weight", {kHubertFrontEndWidth, in, kHubertFrontEnd[i].kernel}});
    if (i == 0) add_norm(specs, layer + ".2", kHubertFrontEndWidth);
    in = kHubertFrontEndWidth;
  }
  add_norm(specs, "layer_norm", kHubertFrontEndWidth);
  add_linear(specs, "post_extract_proj", kHubertWidth, kHubertFrontEndWidth);
  // A grouped convolution sees only its group's share of the input channels: 768 / 16 = 48, which
  // makes weight_v (768, 48, 128).
  specs.push_back(
      {"encoder.pos_conv.0.weight_v",
       {kHubertWidth, kHubertWidth / kHubertPositionalGroups, kHubertPositionalKernel}});
  specs.push_back({"encoder.pos_conv.0.weight_g", {1, 1, kHubertPositionalKernel}});
  specs.push_back({"encoder.pos_conv.0.bias", {kHubertWidth}});
  add_norm(specs, "encoder.layer_norm", kHubertWidth);
  for (std::int64_t l = 0; l < kHubertLayerCount; ++l) {
    const std::string layer = fmt::format("encoder.layers.{}", l);
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      add_linear(specs, fmt::format("{}.self_attn.{}", layer, projection), kHubertWidth,
                 kHubertWidth);
    }
    add_norm(specs, layer + ".self_attn_layer_norm", kHubertWidth);
    add_linear(specs, layer + ".fc1", kHubertFeedForwardWidth, kHubertWidth);
    add_linear(specs, layer + ".fc2", kHubertWidth, kHubertFeedForwardWidth);
    add_norm(specs, layer + ".final_layer_norm", kHubertWidth);
  }
  return specs;
}

}  // namespace vornek::audio::vc
