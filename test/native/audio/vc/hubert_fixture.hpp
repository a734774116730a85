#pragma once
// Writes a content-feature checkpoint of the full HuBERT-base topology ("hubert_base.pt"): the
// network's tensors and the pretraining heads under "model", beside the inert entries real
// checkpoints carry (an "args" object of a class the reader never imports, a number). Weights are
// random, scaled by their fan-in so that activations stay near unit size through the twelve layers;
// tensors of one shape and role share a storage, which keeps the file at about 45 MB instead of
// 380.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../../tensor/pth_writer.hpp"
#include "audio/vc/hubert_layout.hpp"

namespace vornek::audio::vc::testing {

struct HubertCheckpointOptions {
  //! Store `encoder.pos_conv.0.weight_g` flattened to (128), as some exports do.
  bool flat_positional_gain = false;
  //! Where the tensors go; any other key than "model" leaves the checkpoint without it.
  std::string state_key = "model";
  //! A tensor of the network not written ("" writes them all).
  std::string left_out;
  std::uint32_t seed = 1;
};

enum class HubertFixtureRole : std::uint8_t { Weight, Gain, Bias };

inline HubertFixtureRole hubert_fixture_role(const std::string& name) {
  const bool norm = name.find("norm") != std::string::npos ||
                    name.starts_with("feature_extractor.conv_layers.0.2.");
  if (name.ends_with("weight_g") || (norm && name.ends_with(".weight"))) {
    return HubertFixtureRole::Gain;
  }
  return name.ends_with(".bias") ? HubertFixtureRole::Bias : HubertFixtureRole::Weight;
}

inline std::vector<float> hubert_fixture_values(HubertFixtureRole role,
                                                const std::vector<std::int64_t>& shape,
                                                std::mt19937& gen) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  const std::int64_t fan_in = shape.size() < 2 ? 1 : count / shape[0];
  const float scale = role == HubertFixtureRole::Weight
                          ? 1.0f / std::sqrt(static_cast<float>(fan_in))
                          : (role == HubertFixtureRole::Gain ? 0.1f : 0.05f);
  const float centre = role == HubertFixtureRole::Gain ? 1.0f : 0.0f;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& v : values) v = centre + scale * normal(gen);
  return values;
}

inline void write_hubert_checkpoint(const std::filesystem::path& path,
                                    const HubertCheckpointOptions& options = {}) {
  tensor::testing::PthWriter writer;
  writer.state_key = options.state_key;
  writer.object("args", "argparse", "Namespace", tensor::testing::PthPlace::Outer);
  writer.integer("num_updates", 400000, tensor::testing::PthPlace::Outer);
  std::mt19937 gen(options.seed);
  std::map<std::tuple<HubertFixtureRole, std::vector<std::int64_t>>, std::string> storages;
  for (auto spec : hubert_tensors()) {
    if (spec.name == options.left_out) continue;
    const HubertFixtureRole role = hubert_fixture_role(spec.name);
    auto [it, added] = storages.try_emplace({role, spec.shape});
    if (added) {
      it->second = writer.storage(tensor::Dtype::F32, hubert_fixture_values(role, spec.shape, gen));
    }
    if (options.flat_positional_gain && spec.name == "encoder.pos_conv.0.weight_g") {
      spec.shape = {kHubertPositionalKernel};
    }
    writer.tensor(spec.name, it->second, spec.shape);
  }
  // The pretraining heads real checkpoints keep beside the network; the features never read
  // them.
  const tensor::TensorSpec heads[] = {{"label_embs_concat", {504, 256}},
                                      {"final_proj.weight", {256, kHubertWidth}},
                                      {"final_proj.bias", {256}},
                                      {"mask_emb", {kHubertWidth}}};
  for (const auto& spec : heads) {
    const HubertFixtureRole role = hubert_fixture_role(spec.name);
    writer.tensor(spec.name, tensor::Dtype::F32, spec.shape,
                  hubert_fixture_values(role, spec.shape, gen));
  }
  writer.write(path);
}

}  // namespace vornek::audio::vc::testing
