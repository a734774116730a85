// Base-model loading against a fake Hub: which weight files are fetched and in what order, the
// failure texts and the stage each comes at, the model and optimizer a load leaves, and the
// element type of mixed precision.

#include "train/base_model_loading.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../runtime/async_support.hpp"
#include "model_fixture.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"
#include "train/trainer.hpp"

namespace base_model_loading_test {
namespace {

using namespace vornek::train;
using namespace vornek::train::testing;
using vornek::llm::torch_engine::testing::FakeHub;
using vornek::llm::torch_engine::testing::tokenizer_json;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
namespace t = vornek::tensor;
using Strings = std::vector<std::string>;

// A shard name needs at least one digit on both sides of "-of-", nothing after the extension and
// no directory in front. The plain model.safetensors is not a numbered shard, yet the list below
// accepts it.
TEST(ShardNames, OnlyModelFilesAndNumberedShardsInByteOrder) {
  struct Case {
    const char* name;
    bool shard;
  } cases[] = {
      {"model-1-of-2.safetensors", true},
      {"model-00001-of-00003.safetensors", true},
      {"model-9-of-1.safetensors", true},  // the numbers are not compared
      {"model--of-2.safetensors", false},
      {"model-1-of-.safetensors", false},
      {"model-a-of-2.safetensors", false},
      {"model-1-of-2.safetensors.index.json", false},
      {"sub/model-00001-of-00002.safetensors", false},
      {"model-1of2.safetensors", false},
      {"model.safetensors", false},
      {"model-.safetensors", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_shard_file_name(c.name), c.shard) << c.name;
  // The names go in unordered and must come out sorted by byte. The numbered shards precede
  // model.safetensors because '-' (0x2D) sorts before '.' (0x2E).
  EXPECT_EQ(safetensors_shard_names({"pytorch_model.bin", "model.safetensors",
                                     "model-00002-of-00002.safetensors",
                                     "adapter_model.safetensors", "x/adapter_model.safetensors",
                                     "sub/model.safetensors", "model-00001-of-00002.safetensors"}),
            (Strings{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                     "model.safetensors"}));
}

#ifdef VORNEK_TORCH_LIBRARY

// The weights as one safetensors file's bytes, those whose names `keep` accepts.
template <class Keep>
std::string safetensors_of(const FixtureWeights& weights, Keep keep) {
  // An entry is given the address and byte length of the fixture's floats, four bytes for each
  // value, so `weights` must outlive the call that builds the file.
  std::vector<t::SafetensorsWriteEntry> entries;
  for (const auto& [name, w] : weights) {
    if (!keep(name)) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.values.data());
    entries.push_back({name, t::Dtype::F32, w.shape, {bytes, w.values.size() * sizeof(float)}});
  }
  auto file = t::safetensors_bytes(entries);
  EXPECT_TRUE(file);
  return std::string(file->begin(), file->end());
}

// The same random weights fill the fake repositories and the models built directly for comparison.
// Equal logits therefore show that the loader delivered the right tensors under the right names.
struct Fixture {
  FakeHub hub;
  FixtureWeights weights = random_weights(tiny_shape(ModelArch::Llama));

  // The llama split in two shards (layer 1 and the head in the second), beside files that are
  // no base weights.
  void sharded(const std::string& id, std::string config = k_llama_config) {
    // The two shards are written with this predicate and its negation, so each weight lands in
    // exactly one of them.
    const auto second = [](const std::string& n) {
      return n.starts_with("model.layers.1.") || n == "lm_head.weight";
    };
    // The shard bytes are made from `weights` at the time of the call. A test that wants other
    // weights has to assign them before calling this, as later changes do not reach the
    // repository.
    hub.repos[id] = {
        {"config.json", std::move(config)},
        {"tokenizer.json", tokenizer_json()},
        {"model-00001-of-00002.safetensors",
         safetensors_of(weights, [&](const std::string& n) { return !second(n); })},
        {"model-00002-of-00002.safetensors", safetensors_of(weights, second)},
        {"adapter_model.safetensors", "not weights"},
        {"pytorch_model.bin", ""},
    };
  }

  // Every trainer gets a new, empty variable store, so factors are not carried from one trainer to
  // the next. Loading twice with the same trainer does keep them.
  Trainer trainer(const std::string& repo, Strings targets,
                  MixedPrecision precision = MixedPrecision::None) {
    TrainConfig config;
    config.base_model_repo = repo;
    config.lora = LoraConfig{8, 16.0f, 0.05f, std::move(targets)};
    config.optim = OptimConfig{1e-3, 0.9, 0.999, 1e-8, 0.01, std::nullopt};
    config.max_steps = 4;
    config.batch_size = 1;
    config.mixed_precision = precision;
    auto made = Trainer::create(std::move(config), api().new_var_map(), t::Device::cpu());
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }

  std::expected<void, TrainError> load(Trainer& trainer) {
    // The load is asynchronous, so it is run on a runtime made for this one call, with a limit of
    // thirty seconds.
    auto runtime = make_runtime();
    return value_of(*runtime, load_base_model_from(trainer, hub.opener(), &api()),
                    std::chrono::seconds(30));
  }
};

TEST(BaseModelLoading, FetchesTheShardsInOrderAndBuildsOverThem) {
  Fixture f;
  f.sharded("o/llama");
  Trainer trainer = f.trainer("o/llama", {"q_proj", "v_proj"});
  ASSERT_TRUE(f.load(trainer));
  // The two small files come first and the shards follow in name order. The adapter weights and
  // the .bin file are in the repository but must not be requested.
  EXPECT_EQ(f.hub.fetched(), (Strings{"o/llama@main:config.json", "o/llama@main:tokenizer.json",
                                      "o/llama@main:model-00001-of-00002.safetensors",
                                      "o/llama@main:model-00002-of-00002.safetensors"}));
  ASSERT_TRUE(trainer.model);
  EXPECT_EQ(trainer.model->arch(), ModelArch::Llama);
  EXPECT_EQ(trainer.model->dtype(), TrainDtype::F32);
  const Strings factors = lora_variable_names(*trainer.varmap);
  // Two layers, two target projections and two factors give 8 names.
  EXPECT_EQ(factors.size(), 8u);
  // The optimizer updates exactly the store's factors.
  Strings params = trainer.optimizer->parameters();
  // The optimizer's order is not under test, so its names are sorted before they are compared with
  // the store's.
  std::sort(params.begin(), params.end());
  EXPECT_EQ(params, factors);

  // The model is the base model of those weights.
  ModelBuild direct{tiny_shape(ModelArch::Llama), LoraShape{}, BuildMode::lora(), TrainDtype::F32,
                    fetch_of(f.weights),          nullptr};
  // The comparison model has its own store and an empty LoRA shape, so it is the base model alone.
  auto vars = api().new_var_map();
  auto base = api().build_model(direct, *vars, nullptr);
  ASSERT_TRUE(base) << base.error().message();
  const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6};
  // The six ids form one sequence of length six. The trainer's model already holds LoRA factors,
  // so exact equality also means that new factors add nothing to the output before training.
  EXPECT_EQ(trainer.model->logits(ids, 1, 6)->values, (*base)->logits(ids, 1, 6)->values);

  // A second load reuses the factors and starts the optimizer afresh; with no targets the
  // store keeps them, and the new optimizer still updates them all.
  ASSERT_TRUE(f.load(trainer));
  EXPECT_EQ(lora_variable_names(*trainer.varmap), factors);
  // A zero count shows the second load made an optimizer without earlier steps.
  EXPECT_EQ(trainer.optimizer->updates(), 0u);
}

TEST(BaseModelLoading, ASingleFileAndBf16) {
  Fixture f;
  f.hub.repos["o/one"] = {
      {"config.json", k_llama_config},
      {"tokenizer.json", tokenizer_json()},
      {"model.safetensors", safetensors_of(f.weights, [](const std::string&) { return true; })}};
  Trainer trainer = f.trainer("o/one", {"k_proj"}, MixedPrecision::Bf16);
  ASSERT_TRUE(f.load(trainer));
  // With a single weights file, that file is the last one requested.
  EXPECT_EQ(f.hub.fetched().back(), "o/one@main:model.safetensors");
  EXPECT_EQ(trainer.model->dtype(), TrainDtype::BF16);
  // The trainer holds its store through an interface that has no view of single values here. The
  // cast to a reference throws std::bad_cast if the store is of another type.
  auto& vars = dynamic_cast<VarMap&>(*trainer.varmap);
  // Two layers, one projection and two factors give 4 variables. Each must be BF16 itself, not
  // merely used by a BF16 model.
  EXPECT_EQ(vars.names().size(), 4u);
  for (const std::string& name : vars.names()) {
    EXPECT_EQ(vars.var_values(name)->dtype, TrainDtype::BF16) << name;
  }
  // An empty target list is no error: the load succeeds and leaves an optimizer with nothing to
  // update.
  Trainer none = f.trainer("o/one", {});
  ASSERT_TRUE(f.load(none));
  EXPECT_TRUE(none.optimizer->parameters().empty());
}

// config.json's values reach the builders: Qwen2's activation and biases, Mistral's head width
// and window.
TEST(BaseModelLoading, Qwen2AndMistralBuildFromTheirConfigurations) {
  // Both architectures share these members, with gelu in place of the silu default so that an
  // activation left unread would change the logits.
  const std::string common =
      R"("vocab_size":40,"hidden_size":32,"intermediate_size":48,"num_hidden_layers":2,)"
      R"("num_attention_heads":4,"num_key_value_heads":2,"max_position_embeddings":64,)"
      R"("rope_theta":10000.0,"rms_norm_eps":1e-5,"hidden_act":"gelu")";
  struct Case {
    ModelArch arch;
    std::string config;
    // Mistral's 16 differs from the 8 that 32 hidden units over 4 heads would give, so a head
    // width derived from the other fields would not fit the weights.
    std::optional<std::uint64_t> head_dim;
    // The window that the comparison model uses, not the one in the config. Both configs say 2,
    // but Qwen2's has no effect because use_sliding_window is not set. For Mistral a window of 2
    // is shorter than the six ids, so it does affect the logits.
    std::optional<std::uint64_t> window;
  } cases[] = {
      {ModelArch::Qwen2, R"({"model_type":"qwen2",)" + common + R"(,"sliding_window":2})",
       std::nullopt, std::nullopt},
      {ModelArch::Mistral,
       R"({"model_type":"mistral",)" + common + R"(,"head_dim":16,"sliding_window":2})", 16, 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The shape is completed before the weights are drawn, since the head width decides the tensor
    // sizes, and the weights are drawn before sharded() writes them into the repository.
    ModelShape shape = tiny_shape(c.arch);
    shape.activation = vornek::llm::Activation::Gelu;
    shape.head_dim = c.head_dim;
    shape.sliding_window = c.window;
    f.weights = random_weights(shape);
    f.sharded("o/m", c.config);
    Trainer trainer = f.trainer("o/m", {"gate_proj"});
    auto loaded = f.load(trainer);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(trainer.model->arch(), c.arch);
    // One projection on two layers gives 4 factors.
    EXPECT_EQ(lora_variable_names(*trainer.varmap).size(), 4u);
    ModelBuild direct{shape,           LoraShape{},         BuildMode::lora(),
                      TrainDtype::F32, fetch_of(f.weights), nullptr};
    auto vars = api().new_var_map();
    auto base = api().build_model(direct, *vars, nullptr);
    ASSERT_TRUE(base) << base.error().message();
    const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(trainer.model->logits(ids, 1, 6)->values, (*base)->logits(ids, 1, 6)->values);
    // …and not a silu model's: the activation was read, not left at its default.
    shape.activation = vornek::llm::Activation::Silu;
    // The weights and the ids stay the same, so the activation is the one difference between the
    // two models compared below.
    direct.shape = shape;
    auto silu = api().build_model(direct, *vars, nullptr);
    ASSERT_TRUE(silu);
    EXPECT_NE(trainer.model->logits(ids, 1, 6)->values, (*silu)->logits(ids, 1, 6)->values);
  }
}

TEST(BaseModelLoading, FailureTextsAndTheirStages) {
  Fixture f;
  // sharded() puts complete llama weights beside this config, so the model type is the reason for
  // the failure and not a lack of tensors.
  f.sharded("o/gpt2", R"({"model_type":"gpt2"})");
  f.sharded("o/untyped", R"({"hidden_size":32})");
  f.sharded("o/notok");
  f.hub.repos["o/notok"].erase("tokenizer.json");
  f.sharded("o/noweights");
  f.hub.repos["o/noweights"].erase("model-00001-of-00002.safetensors");
  f.hub.repos["o/noweights"].erase("model-00002-of-00002.safetensors");
  // The 7 is the sixteenth character of this text, which is the column the message reports.
  f.sharded("o/badjson", "{\"model_type\": 7}");
  // Dividing 30 by 4 leaves 2, so the hidden size cannot be split evenly over the heads.
  f.sharded("o/split", R"({"model_type":"qwen2","vocab_size":40,"hidden_size":30,)"
                       R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":4,)"
                       R"("num_key_value_heads":2,"max_position_embeddings":64,)"
                       R"("rope_theta":10000.0,"rms_norm_eps":1e-5})");
  // Zero heads must be caught before a division by them. The explicit head_dim does not excuse the
  // check, and the message is the one used for an uneven split.
  f.sharded("o/noheads", R"({"model_type":"mistral","vocab_size":40,"hidden_size":32,)"
                         R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":0,)"
                         R"("head_dim":8,"num_key_value_heads":2,"max_position_embeddings":64,)"
                         R"("rope_theta":10000.0,"rms_norm_eps":1e-5})");
  f.sharded("o/missing");
  // The second shard is replaced by one holding the head alone, so layer 1 is absent and the build
  // stops at its q_proj weight.
  f.hub.repos["o/missing"]["model-00002-of-00002.safetensors"] =
      safetensors_of(f.weights, [](const std::string& n) { return n == "lm_head.weight"; });
  struct Case {
    const char* repo;
    const char* message;
    TrainError::Kind kind;
    // The number of requests shows the stage reached. Four means that the config, the tokenizer
    // and both shards were fetched before the config was judged. Two means a stop after the
    // tokenizer request; a request answered with 404 counts as well.
    std::size_t fetches;
  } cases[] = {
      {"o/gpt2", "unsupported model_type 'gpt2' (wired: qwen2, llama, mistral)",
       TrainError::Kind::ModelLoad, 4},
      {"o/untyped", "unsupported model_type '' (wired: qwen2, llama, mistral)",
       TrainError::Kind::ModelLoad, 4},
      {"o/notok", "tokenizer.json download failed: 404 for tokenizer.json",
       TrainError::Kind::ModelLoad, 2},
      {"o/noweights", "no safetensors shards found in base model repo", TrainError::Kind::ModelLoad,
       2},
      {"o/badjson",
       "config.json arch probe failed: invalid type: integer `7`, expected a string at line 1 "
       "column 16",
       TrainError::Kind::ModelLoad, 4},
      {"o/split", "qwen2 config invalid: hidden_size 30 is not divisible by num_attention_heads 4",
       TrainError::Kind::ModelLoad, 4},
      {"o/noheads",
       "mistral config invalid: hidden_size 32 is not divisible by num_attention_heads 0",
       TrainError::Kind::ModelLoad, 4},
      {"o/missing", "cannot find tensor model.layers.1.self_attn.q_proj.weight",
       TrainError::Kind::Tensor, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    FakeHub& hub = f.hub;
    // The cases share one hub whose list of requests keeps growing, so each case counts from where
    // the previous one ended.
    const std::size_t before = hub.fetched().size();
    Trainer trainer = f.trainer(c.repo, {"q_proj"});
    auto loaded = f.load(trainer);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    // detail() is the text without the prefix of its kind; message(), used further down, includes
    // "model load failed: ".
    EXPECT_EQ(loaded.error().detail(), c.message);
    EXPECT_EQ(hub.fetched().size() - before, c.fetches);
    // The trainer is new in each case, so an empty model shows that the failed load did not store
    // a partly built one.
    EXPECT_FALSE(trainer.model);
  }
  f.hub.refuse_open = true;
  // This repository would be refused for its model type later on. Getting the other two errors
  // instead shows that opening the hub and listing the repository come before the config is
  // judged.
  Trainer trainer = f.trainer("o/gpt2", {});
  auto loaded = f.load(trainer);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "model load failed: HF API init failed: no home directory");
  // Opening works again, so the next load gets as far as the listing. The same trainer is used,
  // which a failed load leaves able to try again.
  f.hub.refuse_open = false;
  f.hub.refuse_listing = true;
  loaded = f.load(trainer);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "model load failed: HF repo info failed: status 503");
}

#endif

}  // namespace
}  // namespace base_model_loading_test
