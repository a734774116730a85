// PEFT adapter directories for the tensor-library engine: the configuration's texts, key
// pairing, scaling, the weight-name table and the merge plan's shape check. The header reader is
// a table here; the engine's safetensors reader takes its place in the product.

#include "llm/torch_engine/lora_adapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../temp_dir.hpp"
#include "../event_capture.hpp"

namespace candle_lora_adapter_test {
namespace {

namespace fs = std::filesystem;
using namespace vornek::llm::torch_engine;

using vornek::testing::TempDir;

// A rank of 16 with alpha 32 gives a factor of 32 / 16 = 2, before the caller's own scale is
// applied.
constexpr const char* kConfig = R"({"r":16,"lora_alpha":32,"target_modules":["q_proj"],)"
                                R"("lora_dropout":0.05,"bias":"none"})";

TensorEntry tensor(std::string name, std::vector<std::uint64_t> shape) {
  return {std::move(name), "F32", std::move(shape)};
}

// The path is ignored and the list is captured by value, so the reader stays usable after the
// caller's vector is gone and gives the same tensors on each call.
TensorHeaderReader reader_of(std::vector<TensorEntry> tensors) {
  return [tensors](const std::string&) -> std::expected<std::vector<TensorEntry>, std::string> {
    return tensors;
  };
}

// Reduces a load to one string, so that a case which unexpectedly succeeds shows up as "ok" in the
// failed comparison.
std::string failure_of(const TempDir& dir, std::vector<TensorEntry> tensors, float scale = 1) {
  auto loaded = load_peft_adapter(dir.path(), "a", scale, reader_of(std::move(tensors)));
  return loaded ? "ok" : loaded.error().message();
}

// The steps share one directory and follow the loader's order: the configuration is read, parsed
// and checked, then the weights file is looked for, then its header is read. Each step repairs
// what stopped the one before, so they can't be reordered freely.
TEST(LoraAdapter, ConfigurationTexts) {
  TempDir dir("vornek-peft");
  const std::string config = dir.file("adapter_config.json");
  // Nothing has been written yet, so the message carries the system's text for a missing file.
  EXPECT_EQ(failure_of(dir, {}), "candle LLM invalid options: adapter_config.json read failed at " +
                                     config + ": No such file or directory (os error 2)");
  dir.write("adapter_config.json", R"({"r":16,"lora_alpha":32,"target_modules":"q_proj"})");
  const std::string wrong_type = failure_of(dir, {});
  // rfind with start 0 matches at the beginning or not at all, so this is a prefix test. The rest
  // of the message is left out because the column is not pinned down; the line number is checked
  // separately below.
  EXPECT_EQ(wrong_type.rfind("candle LLM invalid options: adapter_config.json parse failed at " +
                                 config + ": invalid type: string \"q_proj\", expected a sequence",
                             0),
            0u)
      << wrong_type;
  EXPECT_NE(wrong_type.find(" at line 1 column "), std::string::npos);
  // r 0 fails before the weights file is looked at.
  dir.write("adapter_config.json", R"({"r":0,"lora_alpha":32,"target_modules":[]})");
  EXPECT_EQ(failure_of(dir, {}), "candle LLM invalid options: adapter_config.json: r must be > 0");
  dir.write("adapter_config.json", kConfig);
  EXPECT_EQ(failure_of(dir, {}),
            "candle LLM invalid options: adapter_model.safetensors not found at " +
                dir.file("adapter_model.safetensors").string());
  // An empty file is enough: the loader needs it to exist, and the tensor entries come from the
  // reader passed in.
  dir.write("adapter_model.safetensors", "");
  auto broken = load_peft_adapter(
      dir.path(), "a", 1,
      [](const std::string&) -> std::expected<std::vector<TensorEntry>, std::string> {
        // A reader reports a bare reason; the loader is expected to add the kind of failure and
        // the path in front.
        return std::unexpected(std::string("header too short"));
      });
  EXPECT_EQ(broken.error().message(), "candle LLM model load failed: safetensors load failed at " +
                                          dir.file("adapter_model.safetensors").string() +
                                          ": header too short");
}

TEST(LoraAdapter, PairsKeysWithAndWithoutThePrefix) {
  TempDir dir("vornek-peft");
  dir.write("adapter_config.json", kConfig);
  dir.write("adapter_model.safetensors", "");
  // Seven tensors go in and two pairs come out. The first two lose "base_model.model." and meet
  // under "model.layers.0.self_attn.q_proj"; the next two have no such prefix and keep their
  // module name. The last three contain neither ".lora_A." nor ".lora_B.", so they are passed over
  // without an error.
  auto loaded = load_peft_adapter(
      dir.path(), "style", 0.5f,
      reader_of({tensor("base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight", {16, 8}),
                 tensor("base_model.model.model.layers.0.self_attn.q_proj.lora_B.weight", {8, 16}),
                 tensor("layers.3.mlp.down_proj.lora_A.weight", {16, 8}),
                 tensor("layers.3.mlp.down_proj.lora_B.weight", {4, 16}),
                 tensor("base_model.model.model.layers.0.self_attn.q_proj.base_layer.bias", {8}),
                 tensor("base_model.model.model.layers.0.lora_magnitude_vector", {8}),
                 tensor("base_model.model.model.embed_tokens.lora_embedding_A", {16, 8})}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->name, "style");
  ASSERT_EQ(loaded->deltas.size(), 2u);
  const LoraPair& q = loaded->deltas.at("model.layers.0.self_attn.q_proj");
  EXPECT_EQ(q.scaling, 1.0f);  // 32 / 16 × 0.5
  EXPECT_EQ(q.b.shape, (std::vector<std::uint64_t>{8, 16}));
  EXPECT_TRUE(loaded->deltas.contains("layers.3.mlp.down_proj"));
}

TEST(LoraAdapter, KeyFailures) {
  TempDir dir("vornek-peft");
  dir.write("adapter_config.json", kConfig);
  dir.write("adapter_model.safetensors", "");
  // Each case must stop the load with an exact text. In the last one the modules are given as
  // v_proj, k_proj but expected as k_proj, v_proj, so the message must not depend on the order of
  // the tensors in the file.
  struct Case {
    const char* name;
    std::vector<TensorEntry> tensors;
    const char* expected;
  } cases[] = {
      {"named adapter",
       {tensor("base_model.model.model.layers.0.self_attn.q_proj.lora_A.default.weight", {1, 1})},
       "candle LLM model load failed: unexpected PEFT key shape (no .weight terminator): "
       "base_model.model.model.layers.0.self_attn.q_proj.lora_A.default.weight"},
      {"a B bias",
       {tensor("q_proj.lora_B.bias", {1})},
       "candle LLM model load failed: unexpected PEFT key shape (no .weight terminator): "
       "q_proj.lora_B.bias"},
      {"A alone",
       {tensor("q_proj.lora_A.weight", {1, 1})},
       "candle LLM model load failed: PEFT adapter has lora_A but no matching lora_B for module "
       "'q_proj'"},
      {"B alone twice",
       {tensor("v_proj.lora_B.weight", {1, 1}), tensor("k_proj.lora_B.weight", {1, 1})},
       "candle LLM model load failed: PEFT adapter has lora_B but no matching lora_A for "
       "modules: [\"k_proj\", \"v_proj\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(dir, c.tensors), c.expected);
  }
  // Alpha 0 is accepted, unlike r 0, because it is the numerator: 0 / 8 × 1 = 0. The pair is kept
  // with that scaling, and the empty target_modules list does not keep module "q" from loading.
  dir.write("adapter_config.json", R"({"r":8,"lora_alpha":0,"target_modules":[]})");
  auto zero = load_peft_adapter(
      dir.path(), "a", 1,
      reader_of({tensor("q.lora_A.weight", {8, 2}), tensor("q.lora_B.weight", {2, 8})}));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->deltas.at("q").scaling, 0.0f);
}

// A name that already starts with "model." gets just ".weight" added, and so do lm_head and
// embed_tokens; others also get "model." in front. "mod" shows that sharing the first letters of
// "model." does not count as having the prefix.
TEST(LoraAdapter, BaseWeightNames) {
  struct Case {
    const char* module;
    const char* weight;
  } cases[] = {
      {"model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.q_proj.weight"},
      {"layers.3.mlp.down_proj", "model.layers.3.mlp.down_proj.weight"},
      {"lm_head", "lm_head.weight"},
      {"embed_tokens", "embed_tokens.weight"},
      {"mod", "model.mod.weight"},
  };
  for (const Case& c : cases) EXPECT_EQ(base_weight_name(c.module), c.weight);
}

// Builds an adapter with a single pair and scaling 1, without going through a directory. Shapes
// are given as A = {rank, in} and B = {out, rank}.
LoadedLoraAdapter adapter_of(std::string name, std::string module, std::vector<std::uint64_t> a,
                             std::vector<std::uint64_t> b) {
  LoadedLoraAdapter adapter{std::move(name), "/dir", {}, 1};
  adapter.deltas.emplace(std::move(module),
                         LoraPair{tensor("a", std::move(a)), tensor("b", std::move(b)), 1});
  return adapter;
}

TEST(LoraAdapter, MergePlanChecksShapesAndSkipsAbsentWeights) {
  // The base has one weight, 8 by 4; any other name counts as absent.
  const BaseShapeLookup base =
      [](const std::string& name) -> std::optional<std::vector<std::uint64_t>> {
    if (name == "model.layers.0.q.weight") return std::vector<std::uint64_t>{8, 4};
    return std::nullopt;
  };
  // Must exist before the plan is made, since the skipped delta is reported as an event while
  // planning runs.
  vornek::llm::testing::EventCapture events("vornek_llm_candle=debug");
  // The first two adapters spell the module differently but reach the same base weight. Their
  // ranks differ, 2 and 3, yet both products are 8 by 4: {8, 2} × {2, 4} and {8, 3} × {3, 4}.
  auto plan = plan_lora_merge({adapter_of("one", "layers.0.q", {2, 4}, {8, 2}),
                               adapter_of("two", "model.layers.0.q", {3, 4}, {8, 3}),
                               adapter_of("three", "embed_tokens", {2, 4}, {8, 2})},
                              base);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->size(), 1u);
  const auto& terms = plan->at("model.layers.0.q.weight");
  // Both terms are kept under one weight, in the order the adapters were passed.
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].adapter, "one");
  EXPECT_EQ(terms[1].adapter, "two");
  // An absent base weight costs the delta but not the plan: adapter "three" is missing from the
  // result and leaves just this debug event.
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{
          "DEBUG vornek_llm_candle::lora_backend skipping LoRA delta: base tensor not present "
          "adapter=\"three\" module=\"embed_tokens\" tensor=\"embed_tokens.weight\""}));

  // The ranks agree here, so the product exists, but {8, 2} × {2, 1} is 8 by 1 and does not fit
  // the 8 by 4 base.
  auto mismatch = plan_lora_merge({adapter_of("one", "layers.0.q", {2, 1}, {8, 2})}, base);
  EXPECT_EQ(mismatch.error().message(),
            "candle LLM model load failed: LoRA merging backend init failed: shape mismatch for "
            "model.layers.0.q.weight: base [8, 4], delta [8, 1]");
  // The outer sizes, 8 and 4, would fit the base; the inner ones, 3 and 2, do not meet. Comparing
  // the outer sizes alone would let this pair through, so the ranks need a check of their own.
  auto rank = plan_lora_merge({adapter_of("one", "layers.0.q", {2, 4}, {8, 3})}, base);
  EXPECT_EQ(rank.error().message(),
            "candle LLM model load failed: LoRA merging backend init failed: cannot multiply "
            "lora_B [8, 3] by lora_A [2, 4] for model.layers.0.q.weight");
}

}  // namespace
}  // namespace candle_lora_adapter_test
