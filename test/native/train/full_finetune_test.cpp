// The full fine-tuning trainer over fakes of the training library: its constructor, the
// refusals of a trainer not made for it, the loader's build mode and parameter limit (a fake
// store claims a billion parameters without holding them), the clipping over every variable,
// and the writer's refusals of the store it is given. The run itself, on libtorch, is in
// full_finetune_run_test.cpp.

#include "train/full_finetune.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"
#include "model_fixture.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/batch.hpp"
#include "train/dataset.hpp"
#include "train/preference_step_api.hpp"
#include "train/sft_step_api.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace full_finetune_test {
namespace {

using namespace vornek::train;
using vornek::llm::torch_engine::testing::FakeHub;
using vornek::llm::torch_engine::testing::tokenizer_json;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::train::testing::k_llama_config;
namespace t = vornek::tensor;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// What the fakes saw, in order.
struct Log {
  // The store, its optimizers and the step API share one Log, so the order of calls across them
  // can be checked as a single list.
  std::vector<std::string> events;
};

// Does no arithmetic: it keeps the names it was made with, which show what AdamW was put over, and
// logs each update.
class FakeOptimizer final : public t::TorchOptimizer {
 public:
  FakeOptimizer(std::vector<std::string> names, std::shared_ptr<Log> log)
      : names_(std::move(names)), log_(std::move(log)) {}
  std::vector<std::string> parameters() const override { return names_; }
  t::AdamWSettings settings() const override { return {}; }
  void set_learning_rate(double) override {}
  std::uint64_t updates() const override { return 0; }
  std::expected<void, t::TensorError> step() override {
    log_->events.push_back("update");
    return {};
  }

 private:
  std::vector<std::string> names_;
  std::shared_ptr<Log> log_;
};

// A store that claims the variables of `records` without holding their values.
class FakeVarMap final : public VarMap {
 public:
  explicit FakeVarMap(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::vector<VariableRecord> records;

  // Accepts any variable but adds no record, so the store claims exactly what a test put into
  // `records`.
  std::expected<void, t::TensorError> get_or_create(std::string_view, std::span<const std::int64_t>,
                                                    const t::VarInit&) override {
    return {};
  }
  std::size_t size() const override { return records.size(); }
  // Reads of values fail with an error. A check that needed more than names, shapes and types
  // would therefore end in this text instead of the one the test expects.
  std::expected<std::vector<float>, t::TensorError> values(std::string_view) const override {
    return std::unexpected(t::TensorError::unsupported("a fake holds no values"));
  }
  std::vector<std::string> names() const override {
    Strings names;
    for (const VariableRecord& r : records) names.push_back(r.name);
    return names;
  }
  // Passes on only the names; the settings are dropped.
  std::expected<std::unique_ptr<t::TorchOptimizer>, t::TensorError> new_adamw(
      std::span<const std::string> names, const t::AdamWSettings&) override {
    return std::make_unique<FakeOptimizer>(Strings(names.begin(), names.end()), log_);
  }
  std::expected<VarValues, t::TensorError> var_values(std::string_view) const override {
    return std::unexpected(t::TensorError::unsupported("a fake holds no values"));
  }
  std::vector<VariableRecord> var_records() const override { return records; }
  // The writer's way to the bytes fails as well, which shows that its refusals are decided
  // beforehand.
  std::expected<void, t::TensorError> visit_var_bytes(std::span<const std::string>,
                                                      const VarBytesVisit&) const override {
    return std::unexpected(t::TensorError::unsupported("a fake holds no values"));
  }

 private:
  std::shared_ptr<Log> log_;
};

// Stands in for a loaded model where a step only needs one to be present. Its logits are empty,
// which does no harm because FakeStepApi never asks for them.
class FakeModel final : public TrainableModel {
 public:
  ModelArch arch() const override { return ModelArch::Llama; }
  TrainDtype dtype() const override { return TrainDtype::F32; }
  std::vector<ProjectionInfo> projections() const override { return {}; }
  std::expected<Logits, t::TensorError> logits(std::span<const std::uint32_t>, std::int64_t,
                                               std::int64_t) override {
    return Logits{};
  }
};

// Logs the passes of one training step in place of computing them. The two ways of clipping leave
// different events, and that is how a test tells which variables a trainer clips over.
class FakeStepApi final : public SftStepApi {
 public:
  explicit FakeStepApi(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<float, t::TensorError> loss_and_backward(TrainableModel&,
                                                         std::span<const std::uint32_t>,
                                                         std::span<const std::int64_t>,
                                                         std::int64_t, std::int64_t,
                                                         double) override {
    log_->events.push_back("backward");
    // A fixed loss that the tests expect back from the step unchanged.
    return 2.5f;
  }
  std::expected<float, t::TensorError> clip_lora_gradients(VarMap&, float max) override {
    // The limit is part of the event, so the log also shows that the configured value arrived:
    // 0.5f is printed as "0.5".
    log_->events.push_back(fmt::format("clip lora {}", max));
    return 0.0f;
  }
  std::expected<float, t::TensorError> clip_all_gradients(VarMap&, float max) override {
    log_->events.push_back(fmt::format("clip all {}", max));
    return 0.0f;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Builds a FakeModel and records how it was asked to.
class FakeTrainApi final : public TrainTorchApi {
 public:
  // Members are initialized in the order they are declared, log_ first. It copies the pointer
  // before steps_ takes it by move; with the two declarations swapped, log_ would be left null.
  explicit FakeTrainApi(std::shared_ptr<Log> log) : log_(log), steps_(std::move(log)) {}
  std::shared_ptr<VarMap> new_var_map() override { return std::make_shared<FakeVarMap>(log_); }
  void manual_seed(std::uint64_t) override {}
  std::expected<std::unique_ptr<TrainableModel>, t::TensorError> build_model(
      const ModelBuild& build, t::TorchVarStore& lora_vars,
      t::TorchVarStore* train_varmap) override {
    // The event holds all that the loader decides: the build mode, whether base weights and LoRA
    // variables go to the same store, and the LoRA settings that reached the builder.
    log_->events.push_back(
        fmt::format("build {} into {}, rank {}, {} targets",
                    build.mode.kind == BuildMode::Kind::FullFineTune ? "full" : "lora",
                    train_varmap == &lora_vars ? "the one store" : "two stores", build.lora.rank,
                    build.lora.target_modules.size()));
    return std::make_unique<FakeModel>();
  }
  SftStepApi& sft_step() override { return steps_; }
  // Full fine-tuning never asks for the preference passes.
  PreferenceStepApi& preference_step() override { std::abort(); }

 private:
  std::shared_ptr<Log> log_;
  FakeStepApi steps_;
};

// A file that maps; the fake builder reads nothing of it.
std::string one_weight_file() {
  // Two floats are the 8 bytes given below for the shape {2}.
  const std::vector<float> values{1.0f, 2.0f};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  auto file = t::safetensors_bytes({{"model.norm.weight", t::Dtype::F32, {2}, {bytes, 8}}});
  EXPECT_TRUE(file);
  return std::string(file->begin(), file->end());
}

// A valid configuration apart from its LoRA part, which each test then bends as it needs. An
// accumulation of 1 makes a single batch a whole step, with clipping and update included.
FullFineTuneConfig full_config() {
  FullFineTuneConfig config;
  config.core.base_model_repo = "tiny/llama";
  config.core.output_dir = "/tmp/unused";
  config.core.lora = {0, 0.0f, 0.5f, {"q_proj"}};  // not read
  // The last number is the clipping limit that comes back in the "clip ... 0.5" events.
  config.core.optim = {1e-3, 0.9, 0.999, 1e-8, 0.0, 0.5f};
  config.core.max_steps = 3;
  config.core.batch_size = 1;
  config.core.gradient_accumulation_steps = 1;
  return config;
}

// One row of three tokens, none masked and none left out of the loss.
SftBatch one_row() {
  SftBatch b;
  b.input_ids = {{1, 3}, {1, 2, 3}, t::Device::cpu()};
  b.attention_mask = {{1, 3}, {1, 1, 1}, t::Device::cpu()};
  b.labels = {{1, 3}, {1, 2, 3}, t::Device::cpu()};
  return b;
}

// Accepts each report. It is used to check that the trainer holds the very sink it was given.
class SilentSink final : public ProgressSink {
 public:
  std::expected<void, TrainError> on_progress(TrainProgress) override { return {}; }
};

TEST(FullFineTuneTrainer, RefusesGradientCheckpointingFirstAndKeepsTheLoraReplacement) {
  auto log = std::make_shared<Log>();
  FullFineTuneConfig checkpointing = full_config();
  checkpointing.gradient_checkpointing = true;
  // Two reasons to refuse at once, so the message tells which check runs first.
  checkpointing.core.max_steps = 0;  // the refusal comes before the trainer's own checks
  const auto refused = Trainer::new_full_finetune(checkpointing, std::make_shared<FakeVarMap>(log),
                                                  t::Device::cpu(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TrainError::Kind::Unsupported);
  EXPECT_EQ(refused.error().message(),
            "unsupported: gradient checkpointing is not implemented in the tensor library version "
            "in use; train without it or wait for a future release");

  // The same zero steps without gradient checkpointing: now the trainer's own check is reached and
  // names max_steps.
  FullFineTuneConfig no_steps = full_config();
  no_steps.core.max_steps = 0;
  const auto invalid = Trainer::new_full_finetune(no_steps, std::make_shared<FakeVarMap>(log),
                                                  t::Device::cpu(), nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid training config: max_steps must be > 0");

  // The core's rank 0 is replaced before the trainer checks it.
  const auto sink = std::make_shared<SilentSink>();
  auto made = Trainer::new_full_finetune(full_config(), std::make_shared<FakeVarMap>(log),
                                         t::Device::cpu(), sink);
  ASSERT_TRUE(made) << made.error().message();
  // Each value differs from what full_config() gives (rank 0, alpha 0, dropout 0.5, one target),
  // so none of the four checks would pass if the core's settings had been kept.
  EXPECT_EQ(made->config.lora.rank, 1u);
  EXPECT_EQ(made->config.lora.alpha, 1.0f);
  EXPECT_EQ(made->config.lora.dropout, 0.0f);
  EXPECT_TRUE(made->config.lora.target_modules.empty());
  EXPECT_EQ(made->config.base_model_repo, "tiny/llama");
  // This field marks a trainer as made for full fine-tuning; the loader, the run and the step
  // refuse one without it.
  ASSERT_TRUE(made->full_finetune);
  EXPECT_FALSE(made->full_finetune->gradient_checkpointing);
  EXPECT_EQ(made->progress, sink);
  // The constructor only prepares; the model comes with the loader.
  EXPECT_FALSE(made->model);
}

TEST(FullFineTuneTrainer, ATrainerNotMadeForItIsRefusedBeforeAnyRequest) {
  auto log = std::make_shared<Log>();
  FakeTrainApi api(log);
  FakeHub hub;
  TrainConfig config = full_config().core;
  // Trainer::create does not replace the LoRA settings as new_full_finetune does, so the core's
  // rank 0 has to be made valid here.
  config.lora.rank = 8;
  auto trainer = Trainer::create(config, std::make_shared<FakeVarMap>(log), t::Device::cpu());
  ASSERT_TRUE(trainer);
  auto runtime = make_runtime();
  // The fake API is passed in although it must not be used; the empty log at the end proves that
  // it was not.
  const auto load =
      value_of(*runtime, load_models_full_finetune_from(*trainer, hub.opener(), &api));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), TrainError::Kind::InvalidConfig);
  EXPECT_EQ(load.error().message(),
            "invalid training config: Trainer::load_models_full_finetune requires a full-FT "
            "trainer — call Trainer::new_full_finetune instead of Trainer::new");

  // Has no rows and reports a test failure when asked for a batch. The run must refuse because of
  // the trainer, before it looks at the data.
  struct NoRows final : TrainingDataset<SftBatch> {
    std::size_t len() const noexcept override { return 0; }
    std::expected<SftBatch, TrainError> batch(std::uint64_t, std::uint64_t) const override {
      ADD_FAILURE() << "a batch was asked for";
      return one_row();
    }
  } rows;
  const auto run = value_of(*runtime, run_full_finetune_from(*trainer, rows, hub.opener(), &api));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "invalid training config: Trainer::run_full_finetune requires a full-FT trainer (use "
            "Trainer::new_full_finetune)");
  const std::string step_refusal =
      "invalid training config: Trainer::step_full_finetune requires a full-FT trainer (use "
      "Trainer::new_full_finetune)";
  // With a model in place, the refusal below cannot be put down to a missing one.
  trainer->model = std::make_shared<FakeModel>();
  const auto step = step_full_finetune_with(*trainer, api.sft_step(), one_row());
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), step_refusal);
  // The member function takes no step API from the caller and must refuse with the same text.
  const auto product_step = trainer->step_full_finetune(one_row());
  ASSERT_FALSE(product_step);
  EXPECT_EQ(product_step.error().message(), step_refusal);
  // None of the refused calls has left a trace: no file requested, nothing built or stepped, no
  // step counted.
  EXPECT_TRUE(hub.fetched().empty());
  EXPECT_TRUE(log->events.empty());
  EXPECT_EQ(trainer->global_step, 0u);
}

// Exactly the limit loads with AdamW over every variable; one parameter more leaves the model
// set and the constructor's optimizer in place.
TEST(FullFineTuneTrainer, TheLoaderBuildsEveryWeightIntoTheStoreUpToABillionParameters) {
  FakeHub hub;
  hub.repos["tiny/llama"] = {{"config.json", k_llama_config},
                             {"tokenizer.json", tokenizer_json()},
                             {"model.safetensors", one_weight_file()}};
  auto runtime = make_runtime();
  // An empty refusal means that the load is expected to succeed.
  struct Case {
    const char* name;
    std::vector<VariableRecord> records;
    std::string refusal;
  } cases[] = {
      {"exactly the limit", {{"model.embed_tokens.weight", {500'000'000, 2}, t::Dtype::BF16}}, ""},
      {"one above",
       {{"model.embed_tokens.weight", {500'000'000, 2}, t::Dtype::BF16},
        {"model.norm.weight", {1}, t::Dtype::BF16}},
       "unsupported: full fine-tune not supported for models >1000000000 params in this release "
       "(1000000001 params loaded); use LoRA training instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<Log>();
    FakeTrainApi api(log);
    auto store = std::make_shared<FakeVarMap>(log);
    // The fake builder creates no variables, so the records are set beforehand. The loader counts
    // what the store claims after the build: 500,000,000 × 2 is exactly the limit, and the norm's
    // single element makes it 1,000,000,001.
    store->records = c.records;
    auto trainer = Trainer::new_full_finetune(full_config(), store, t::Device::cpu(), nullptr);
    ASSERT_TRUE(trainer);
    // Kept to tell afterwards whether the loader put another optimizer in place; it is compared
    // only in the refused case, where the old one is still alive.
    const t::TorchOptimizer* before = trainer->optimizer.get();
    // The store already claims its variables here, yet the constructor's optimizer has none. Only
    // the loader's new one covers them.
    EXPECT_TRUE(before->parameters().empty());
    const auto loaded =
        value_of(*runtime, load_models_full_finetune_from(*trainer, hub.opener(), &api));
    // Expected in both cases, so the limit is checked after the build and not before it. Rank 1
    // with 0 targets is the replacement made by the constructor.
    EXPECT_EQ(log->events, Strings{"build full into the one store, rank 1, 0 targets"});
    // Also true of the refused load: the model is set before the parameters are counted.
    EXPECT_TRUE(trainer->model);
    if (c.refusal.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      // Every name in the store, in the store's order.
      EXPECT_EQ(trainer->optimizer->parameters(), store->names());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), TrainError::Kind::Unsupported);
    EXPECT_EQ(loaded.error().message(), c.refusal);
    // The same object as before the load, so a refusal does not leave an optimizer over the model
    // that was too large.
    EXPECT_EQ(trainer->optimizer.get(), before);
  }
  // The base-model loader's failures and texts.
  auto log = std::make_shared<Log>();
  FakeTrainApi api(log);
  FullFineTuneConfig missing = full_config();
  // The hub holds only "tiny/llama", so the first request, for config.json, already fails with a
  // 404.
  missing.core.base_model_repo = "no/such";
  auto trainer =
      Trainer::new_full_finetune(missing, std::make_shared<FakeVarMap>(log), t::Device::cpu(), {});
  ASSERT_TRUE(trainer);
  const auto failed =
      value_of(*runtime, load_models_full_finetune_from(*trainer, hub.opener(), &api));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "model load failed: config.json download failed: 404 for config.json");
  // Unlike the refusal for size, a failed download leaves the trainer without a model.
  EXPECT_FALSE(trainer->model);
}

// Full fine-tuning clips over every variable; the LoRA step keeps to the factors.
TEST(FullFineTuneTrainer, TheStepClipsEveryVariable) {
  // The same batch goes through both kinds of trainer, so the clipping call is the only difference
  // the two logs may show.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "lora");
    auto log = std::make_shared<Log>();
    FakeTrainApi api(log);
    TrainConfig lora = full_config().core;
    // The LoRA trainer keeps the settings it is given, and rank 0 would not do.
    lora.lora.rank = 8;
    auto trainer =
        full ? Trainer::new_full_finetune(full_config(), std::make_shared<FakeVarMap>(log),
                                          t::Device::cpu(), nullptr)
             : Trainer::create(lora, std::make_shared<FakeVarMap>(log), t::Device::cpu());
    ASSERT_TRUE(trainer);
    // Set by hand, because the loader is not part of this test.
    trainer->model = std::make_shared<FakeModel>();
    const auto loss = full ? step_full_finetune_with(*trainer, api.sft_step(), one_row())
                           : run_sft_step(*trainer, api.sft_step(), one_row());
    ASSERT_TRUE(loss) << loss.error().message();
    EXPECT_EQ(*loss, 2.5f);
    // The order matters: clipping needs the gradients of the backward pass and has to be done
    // before the update uses them. The accumulation of 1 brings all three into one call.
    EXPECT_EQ(log->events,
              (Strings{"backward", full ? "clip all 0.5" : "clip lora 0.5", "update"}));
    EXPECT_EQ(trainer->global_step, 1u);
  }
}

// The writer refuses on the store's shapes, before a value is read (the fake has none).
TEST(FullFineTuneTrainer, SaveFullModelRefusesAnEmptyOrTooLargeStoreAfterMakingTheDirectory) {
  const vornek::testing::TempDir tmp("vornek-full-save");
  const fs::path out = tmp.file("out");
  auto log = std::make_shared<Log>();
  // No trainer is needed: save_full_model is static and works from the store alone. A new fake has
  // no records, which is the empty case.
  FakeVarMap store(log);
  const auto empty = Trainer::save_full_model(store, (out / "a").string(), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "adapter export failed: varmap is empty — nothing to save");
  // The directory is there although the save was refused, so it is made before the store is
  // checked.
  EXPECT_TRUE(fs::is_directory(out / "a"));

  // A billion parameters are just within the limit for loading, but at 4 bytes each they come to
  // 4,000,000,000 bytes, twice what one file may hold.
  store.records = {{"model.embed_tokens.weight", {1'000'000'000}, t::Dtype::F32}};
  const auto large = Trainer::save_full_model(store, (out / "b").string(), nullptr);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "unsupported: model >2000000000 bytes (4000000000 bytes); sharding not yet "
            "implemented — use LoRA training instead");
  EXPECT_TRUE(fs::is_directory(out / "b"));
  // Not even a staged file: the refusal comes before writing starts.
  EXPECT_TRUE(fs::is_empty(out / "b"));
}

}  // namespace
}  // namespace full_finetune_test
