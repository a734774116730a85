#pragma once
// Tiny random base models for the trainable-model tests: weights by their Hugging Face names in
// memory, served as the base weights of a build and as the weights of the inference decoder.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/safetensors_writer.hpp"
#include "tensor/torch_api.hpp"
#include "train/sft_step_api.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train::testing {

struct FixtureWeight {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

using FixtureWeights = std::map<std::string, FixtureWeight>;

//! hidden 32, 4 heads of 8 over 2 key/value heads, 2 layers, vocabulary 40.
inline ModelShape tiny_shape(ModelArch arch) {
  ModelShape shape;
  shape.arch = arch;
  shape.vocab_size = 40;
  shape.hidden_size = 32;
  shape.intermediate_size = 48;
  shape.num_hidden_layers = 2;
  shape.num_attention_heads = 4;
  shape.num_key_value_heads = 2;
  shape.max_position_embeddings = 64;
  shape.rms_norm_eps = 1e-5;
  shape.rope_theta = 10000;
  return shape;
}

//! Every weight `shape` reads, drawn uniformly from ±0.3 (norm weights around 1) by `seed`.
inline FixtureWeights random_weights(const ModelShape& shape, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(-0.3f, 0.3f);
  FixtureWeights weights;
  const auto add = [&](const std::string& name, std::vector<std::int64_t> dims, float centre) {
    std::int64_t count = 1;
    for (const std::int64_t d : dims) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = centre + draw(random);
    weights[name] = {std::move(dims), std::move(values)};
  };
  const auto h = static_cast<std::int64_t>(shape.hidden_size);
  const auto inter = static_cast<std::int64_t>(shape.intermediate_size);
  const auto v = static_cast<std::int64_t>(shape.vocab_size);
  const std::int64_t d = static_cast<std::int64_t>(
      shape.head_dim ? *shape.head_dim : shape.hidden_size / shape.num_attention_heads);
  const std::int64_t q = static_cast<std::int64_t>(shape.num_attention_heads) * d;
  const std::int64_t kv = static_cast<std::int64_t>(shape.num_key_value_heads) * d;
  add("model.embed_tokens.weight", {v, h}, 0);
  for (std::uint64_t i = 0; i < shape.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i);
    add(l + ".self_attn.q_proj.weight", {q, h}, 0);
    add(l + ".self_attn.k_proj.weight", {kv, h}, 0);
    add(l + ".self_attn.v_proj.weight", {kv, h}, 0);
    add(l + ".self_attn.o_proj.weight", {h, q}, 0);
    if (shape.arch == ModelArch::Qwen2) {
      add(l + ".self_attn.q_proj.bias", {q}, 0);
      add(l + ".self_attn.k_proj.bias", {kv}, 0);
      add(l + ".self_attn.v_proj.bias", {kv}, 0);
    }
    add(l + ".mlp.gate_proj.weight", {inter, h}, 0);
    add(l + ".mlp.up_proj.weight", {inter, h}, 0);
    add(l + ".mlp.down_proj.weight", {h, inter}, 0);
    add(l + ".input_layernorm.weight", {h}, 1);
    add(l + ".post_attention_layernorm.weight", {h}, 1);
  }
  add("model.norm.weight", {h}, 1);
  add("lm_head.weight", {v, h}, 0);
  return weights;
}

//! The base weights of a build, as F32 bytes of `weights` (which must outlive the build).
inline BaseWeightFetch fetch_of(const FixtureWeights& weights,
                                std::vector<std::string>* fetched = nullptr) {
  return [&weights,
          fetched](const std::string& name) -> std::expected<BaseWeight, tensor::TensorError> {
    if (fetched != nullptr) fetched->push_back(name);
    const auto found = weights.find(name);
    if (found == weights.end()) {
      return std::unexpected(tensor::TensorError::format("cannot find tensor " + name));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(found->second.values.data());
    return BaseWeight{tensor::Dtype::F32,
                      found->second.shape,
                      {bytes, found->second.values.size() * sizeof(float)}};
  };
}

//! config.json of tiny_shape(ModelArch::Llama).
inline constexpr const char* k_llama_config =
    R"({"model_type":"llama","hidden_size":32,"intermediate_size":48,"vocab_size":40,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,)"
    R"("rms_norm_eps":1e-5,"rope_theta":10000.0,"max_position_embeddings":64})";

#ifdef VORNEK_TORCH_LIBRARY
//! The training interface of the libtorch library this build made, opened once for all tests.
//! A library that does not open fails each test that asks (GoogleTest reports the exception).
inline TrainTorchApi& api() {
  static const auto opened = open_train_torch_api(VORNEK_TORCH_LIBRARY);
  if (!opened) throw std::runtime_error(opened.error().message());
  return **opened;
}
#endif

//! `weights` as the bytes of one F32 safetensors file; empty if the writer refuses them.
inline std::string safetensors_file_of(const FixtureWeights& weights) {
  std::vector<tensor::SafetensorsWriteEntry> entries;
  for (const auto& [name, w] : weights) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.values.data());
    entries.push_back(
        {name, tensor::Dtype::F32, w.shape, {bytes, w.values.size() * sizeof(float)}});
  }
  auto file = tensor::safetensors_bytes(entries);
  return file ? std::string(file->begin(), file->end()) : std::string();
}

}  // namespace vornek::train::testing
