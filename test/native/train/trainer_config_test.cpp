// The trainer's construction, its schedule, its progress reports and the texts of its errors.
// The variable store is a fake here: construction only lists its names and asks it for an
// optimizer, so no tensor library is needed.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "llm/compute_error.hpp"
#include "llm/llm_error.hpp"
#include "train/lr_schedule.hpp"
#include "train/trainer.hpp"

namespace trainer_config_test {

namespace t = vornek::train;
namespace tensor = vornek::tensor;

// Keeps the names and settings that new_adamw received, so the construction test can read back
// what the trainer asked for. step() succeeds without touching anything, because these tests never
// train.
class FakeOptimizer final : public tensor::TorchOptimizer {
 public:
  FakeOptimizer(std::vector<std::string> names, tensor::AdamWSettings settings)
      : names_(std::move(names)), settings_(settings) {}
  std::vector<std::string> parameters() const override { return names_; }
  tensor::AdamWSettings settings() const override { return settings_; }
  // Overwrites the stored rate, so settings() answers the latest rate rather than the one given at
  // construction. The construction test reads settings() straight after create and expects the
  // configured 4e-4 there.
  void set_learning_rate(double lr) override { settings_.learning_rate = lr; }
  std::uint64_t updates() const override { return 0; }
  std::expected<void, tensor::TensorError> step() override { return {}; }

 private:
  std::vector<std::string> names_;
  tensor::AdamWSettings settings_;
};

// A store of names only, whose optimizer fails when asked to.
class FakeStore final : public tensor::TorchVarStore {
 public:
  // The names are the whole content of the store. With refuse set, listing still works and only
  // new_adamw fails, which lets a test reach the optimizer error with a config that passes
  // validation.
  explicit FakeStore(std::vector<std::string> names, bool refuse = false)
      : names_(std::move(names)), refuse_(refuse) {}
  std::expected<void, tensor::TensorError> get_or_create(std::string_view,
                                                         std::span<const std::int64_t>,
                                                         const tensor::VarInit&) override {
    return {};
  }
  std::size_t size() const override { return names_.size(); }
  std::expected<std::vector<float>, tensor::TensorError> values(std::string_view) const override {
    return std::vector<float>{};
  }
  std::vector<std::string> names() const override { return names_; }
  std::expected<std::unique_ptr<tensor::TorchOptimizer>, tensor::TensorError> new_adamw(
      std::span<const std::string> names, const tensor::AdamWSettings& settings) override {
    // The text comes back behind the trainer's own prefix, as "optimizer step failed: out of
    // parameters", so the test can tell the library's part of the message from the trainer's.
    if (refuse_) return std::unexpected(tensor::TensorError::library("out of parameters"));
    // Copies the span into a vector, because the optimizer outlives this call and a span does not
    // own the strings it points to.
    return std::make_unique<FakeOptimizer>(std::vector<std::string>(names.begin(), names.end()),
                                           settings);
  }

 private:
  std::vector<std::string> names_;
  bool refuse_;
};

// A config that Trainer::create accepts. Tests change one or two fields of it, so a refusal can be
// traced to those fields alone.
t::TrainConfig valid_config() {
  t::TrainConfig c;
  c.base_model_repo = "tiny/llama";
  c.output_dir = "/tmp/out";
  c.lora = {8, 16.0f, 0.05f, {"q_proj", "v_proj"}};
  c.optim = {4e-4, 0.9, 0.999, 1e-8, 0.01, 1.0f};
  // Cosine with a warmup of 3 steps. The rate therefore first reaches the full 4e-4 at step 3,
  // which the construction test checks through schedule.lr(3).
  c.scheduler = {t::SchedulerKind::Cosine, 3};
  c.max_steps = 10;
  c.batch_size = 2;
  return c;
}

// Covers the three outcomes of Trainer::create: a config refused by validation, a trainer built
// over the LoRA factors of the store, and a store that will not give an optimizer.
TEST(TrainerNew, RefusesRankThenMaxStepsAndBuildsOverTheStoresLoraFactors) {
  struct Case {
    const char* name;
    std::uint64_t rank;
    std::uint64_t max_steps;
    const char* text;
  };
  // The first row breaks both rules at once, and its expected text fixes the order of the checks:
  // rank is tested before max_steps. The other two rows break one rule each, so neither check can
  // hide behind the other.
  const Case cases[] = {
      {"rank 0 wins over max_steps 0", 0, 0, "invalid training config: lora.rank must be > 0"},
      {"rank 0", 0, 10, "invalid training config: lora.rank must be > 0"},
      {"max_steps 0", 8, 0, "invalid training config: max_steps must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TrainConfig config = valid_config();
    config.lora.rank = c.rank;
    config.max_steps = c.max_steps;
    // An empty store that would grant an optimizer, so the failure can only come from the config.
    auto store = std::make_shared<FakeStore>(std::vector<std::string>{});
    auto trainer = t::Trainer::create(std::move(config), store, tensor::Device::cpu());
    ASSERT_FALSE(trainer);
    EXPECT_EQ(trainer.error().kind(), t::TrainError::Kind::InvalidConfig);
    EXPECT_EQ(trainer.error().message(), c.text);
  }

  // Five names of which two must be picked. The base weight of q_proj and the embedding are not
  // LoRA factors, and "x.lora_A.weight.bak" contains the marker without ending in it, so a plain
  // substring search would wrongly select it.
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{
      "model.embed_tokens.weight", "model.layers.0.self_attn.q_proj.lora_A.weight",
      "model.layers.0.self_attn.q_proj.lora_B.weight", "model.layers.0.self_attn.q_proj.weight",
      "x.lora_A.weight.bak"});
  auto trainer = t::Trainer::create(valid_config(), store, tensor::Device::cpu());
  ASSERT_TRUE(trainer) << trainer.error().message();
  // The comparison is on the ordered list, so the factors must come out in the order in which the
  // store named them.
  EXPECT_EQ(trainer->optimizer->parameters(),
            (std::vector<std::string>{"model.layers.0.self_attn.q_proj.lora_A.weight",
                                      "model.layers.0.self_attn.q_proj.lora_B.weight"}));
  // The settings must equal the config's values bit for bit. Exact comparison of doubles is right
  // here because they are only handed on, with no arithmetic in between.
  const tensor::AdamWSettings s = trainer->optimizer->settings();
  EXPECT_EQ(s.learning_rate, 4e-4);
  EXPECT_EQ(s.beta1, 0.9);
  EXPECT_EQ(s.beta2, 0.999);
  EXPECT_EQ(s.epsilon, 1e-8);
  EXPECT_EQ(s.weight_decay, 0.01);
  // Construction loads no model and attaches no sink. Both stay null until somebody sets them, and
  // the step tests rely on the null model being refused.
  EXPECT_FALSE(trainer->model);
  EXPECT_FALSE(trainer->progress);
  // Compares pointers: the trainer shares the caller's store instead of making its own, so
  // variables added later through either side are seen by both.
  EXPECT_EQ(trainer->varmap, store);
  EXPECT_EQ(trainer->global_step, 0u);
  EXPECT_EQ(trainer->accum_count, 0u);
  // total_steps is taken from max_steps, 10 here, and both counters start from zero.
  EXPECT_EQ(trainer->total_steps, 10u);
  EXPECT_EQ(trainer->schedule.kind(), t::SchedulerKind::Cosine);
  // With a warmup of 3, step 3 is the first one after the ramp. The cosine has not begun to fall
  // there, so its factor is exactly 1 and the rate is the configured one.
  EXPECT_EQ(trainer->schedule.lr(3), 4e-4);

  // Same valid config, but the store refuses new_adamw. The error must be of kind Optimizer rather
  // than InvalidConfig, although both arise during construction.
  auto refused = t::Trainer::create(valid_config(),
                                    std::make_shared<FakeStore>(std::vector<std::string>{}, true),
                                    tensor::Device::cpu());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), t::TrainError::Kind::Optimizer);
  EXPECT_EQ(refused.error().message(), "optimizer step failed: out of parameters");
}

// Checks the rate as a function of step s, warmup W and total T. During warmup it is η(s+1)/(W+1)
// for every kind: with W = 3, step 0 gives 0.0004 · 1/4 = 0.0001, so the first step never runs at
// rate 0.
TEST(LrSchedule, WarmsUpOverWPlusOneThenFollowsItsKind) {
  using K = t::SchedulerKind;
  const double eta = 0.0004;
  struct Case {
    K kind;
    std::uint64_t warmup;
    std::uint64_t total;
    std::uint64_t step;
    double lr;
  };
  // The edges matter most. Linear and Cosine must stay at 0 past T, not turn negative or rise
  // again. When W is at least T no decay span is left: W = 12, T = 10 still ramps to 12/13 η at
  // step 11 and then drops to 0, and W = T = 10 at step 10 must give 0 rather than the result of
  // dividing 0 by 0.
  const Case cases[] = {
      // Warmup of 3, every kind: η/4, η/2, 3η/4, then η at s = W.
      {K::Constant, 3, 10, 0, 0.0001},
      {K::Constant, 3, 10, 1, 0.0002},
      {K::Linear, 3, 10, 2, 0.0003},
      {K::Cosine, 3, 10, 2, 0.0003},
      {K::Linear, 3, 10, 3, eta},
      {K::Cosine, 3, 10, 3, eta},
      {K::Constant, 3, 10, 3, eta},
      // No warmup: η at step 0.
      {K::Constant, 0, 10, 0, eta},
      {K::Linear, 0, 10, 0, eta},
      {K::Cosine, 0, 10, 0, eta},
      // Linear and Cosine over T = 10.
      {K::Linear, 0, 10, 5, eta * 0.5},
      {K::Linear, 0, 10, 9, eta * 0.1},
      {K::Linear, 0, 10, 10, 0.0},
      {K::Linear, 0, 10, 11, 0.0},
      {K::Cosine, 0, 10, 5, eta * 0.5},
      {K::Cosine, 0, 10, 9, eta * 0.5 * (std::cos(0.9 * 3.141592653589793) + 1.0)},
      {K::Cosine, 0, 10, 10, 0.0},
      // Constant stays η beyond the run.
      {K::Constant, 3, 10, 1000, eta},
      // Warmup longer than the run: ramp, then 0.
      {K::Linear, 12, 10, 11, eta * 12.0 / 13.0},
      {K::Linear, 12, 10, 12, 0.0},
      {K::Cosine, 12, 10, 5, eta * 6.0 / 13.0},
      {K::Cosine, 12, 10, 12, 0.0},
      {K::Cosine, 10, 10, 10, 0.0},
  };
  for (const Case& c : cases) {
    // Puts all inputs of the row in the failure message, since many rows expect the same rate and
    // the values alone would not identify one.
    SCOPED_TRACE(std::string(t::scheduler_kind_name(c.kind)) + " W=" + std::to_string(c.warmup) +
                 " T=" + std::to_string(c.total) + " s=" + std::to_string(c.step));
    const t::LrSchedule schedule({c.kind, c.warmup}, c.total, eta);
    // The products may differ from the written decimals in their last bits, so equality is too
    // strict. 1e-15 is still tiny against a rate of 4e-4.
    EXPECT_NEAR(schedule.lr(c.step), c.lr, 1e-15);
  }
  // About 0.02447 η at step 9 of the cosine.
  EXPECT_NEAR(t::LrSchedule({K::Cosine, 0}, 10, 1.0).lr(9), 0.02447, 1e-5);
}

// Stores what it is told and then succeeds or fails as scripted. The event is recorded before the
// failure is returned, so seen also holds an event that was refused.
class ScriptedSink final : public t::ProgressSink {
 public:
  explicit ScriptedSink(bool fail) : fail_(fail) {}
  std::expected<void, t::TrainError> on_progress(t::TrainProgress event) override {
    seen.push_back(std::move(event));
    // An I/O error on purpose of a different kind from Cancelled, so the test can see that the
    // trainer replaces the sink's error instead of passing it on.
    if (fail_) return std::unexpected(t::TrainError::io({28, "No space left on device"}));
    return {};
  }
  std::vector<t::TrainProgress> seen;

 private:
  bool fail_;
};

// Follows report_progress through three states of the sink: none attached, accepting and failing.
// A sink can stop training only by returning an error.
TEST(TrainerProgress, PassesEventsToTheSinkAndTurnsItsFailureIntoCancelled) {
  auto trainer =
      t::Trainer::create(valid_config(), std::make_shared<FakeStore>(std::vector<std::string>{}),
                         tensor::Device::cpu());
  ASSERT_TRUE(trainer);
  // Without a sink reporting succeeds and does nothing, so callers need no null check of their
  // own.
  EXPECT_TRUE(trainer->report_progress(t::ProgressStarted{10}));

  auto ok = std::make_shared<ScriptedSink>(false);
  trainer->progress = ok;
  EXPECT_TRUE(trainer->report_progress(t::ProgressCheckpointSaved{4, "/tmp/out/step_4"}));
  ASSERT_EQ(ok->seen.size(), 1u);
  // The event is a variant, and get_if answers null when it holds another alternative. The
  // assertion after it must therefore stop the test before saved is read.
  const auto* saved = std::get_if<t::ProgressCheckpointSaved>(&ok->seen[0]);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->path, "/tmp/out/step_4");

  auto failing = std::make_shared<ScriptedSink>(true);
  trainer->progress = failing;
  // The sink answers "No space left on device", yet the result is a plain cancellation. Neither
  // the text nor the error number of the sink's failure survives.
  auto refused = trainer->report_progress(t::ProgressStarted{10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), t::TrainError::Kind::Cancelled);
  EXPECT_EQ(refused.error().message(), "training cancelled by progress callback");
  // The conversion keeps cancellation apart from failures: it becomes a Compute error saying "job
  // cancelled", not a failed request.
  const vornek::llm::LlmError converted = t::train_error_to_llm_error(refused.error());
  EXPECT_EQ(converted.kind(), vornek::llm::LlmError::Kind::Compute);
  EXPECT_EQ(converted.message(), "compute error: job cancelled");
}

// Fixes three things for each kind: its ordinal, its own text, and its text after conversion to
// the model error. Changing the enumerators' order or a prefix breaks a row here.
TEST(TrainError, EveryKindWritesItsPrefixAndConvertsToTheModelError) {
  using vornek::codec::CodecError;
  struct Case {
    t::TrainError error;
    int number;  // the kind's place in the error's list
    const char* text;
    const char* converted;
  };
  // The first three rows are the ones with a special conversion. Invalid config and unsupported
  // become invalid input and lose their own prefix, so "unsupported: model too large" turns into
  // "invalid input: training: model too large". Cancelled becomes a compute error. The remaining
  // rows keep their full text behind "request failed: internal: training error: ". Since the rows
  // are grouped this way, the ordinal is written out in each.
  const Case cases[] = {
      {t::TrainError::invalid_config("lora.rank must be > 0"), 0,
       "invalid training config: lora.rank must be > 0",
       "invalid input: training: lora.rank must be > 0"},
      {t::TrainError::unsupported("model too large"), 10, "unsupported: model too large",
       "invalid input: training: model too large"},
      {t::TrainError::cancelled(), 8, "training cancelled by progress callback",
       "compute error: job cancelled"},
      {t::TrainError::dataset("dataset is empty"), 1, "dataset error: dataset is empty",
       "request failed: internal: training error: dataset error: dataset is empty"},
      {t::TrainError::model_load("no safetensors shards found in base model repo"), 2,
       "model load failed: no safetensors shards found in base model repo",
       "request failed: internal: training error: model load failed: no safetensors shards "
       "found in base model repo"},
      {t::TrainError::forward("f"), 3, "forward pass failed: f",
       "request failed: internal: training error: forward pass failed: f"},
      {t::TrainError::backward("b"), 4, "backward pass failed: b",
       "request failed: internal: training error: backward pass failed: b"},
      {t::optimizer_error(vornek::tensor::TensorError::library("nan moment")), 5,
       "optimizer step failed: nan moment",
       "request failed: internal: training error: optimizer step failed: nan moment"},
      {t::TrainError::adapter_export("a"), 6, "adapter export failed: a",
       "request failed: internal: training error: adapter export failed: a"},
      {t::TrainError::checkpoint("c"), 7, "checkpoint failed: c",
       "request failed: internal: training error: checkpoint failed: c"},
      {t::TrainError::distributed("d"), 9, "distributed training error: d",
       "request failed: internal: training error: distributed training error: d"},
      {t::TrainError::tensor(vornek::tensor::TensorError::shape("[2, 3] vs [3]")), 11,
       "libtorch error: [2, 3] vs [3]",
       "request failed: internal: training error: libtorch error: [2, 3] vs [3]"},
      {t::TrainError::io({2, "No such file or directory"}), 12,
       "io error: No such file or directory (os error 2)",
       "request failed: internal: training error: io error: No such file or directory (os "
       "error 2)"},
      {t::TrainError::serialization(CodecError::missing_field("rank")), 13,
       "serialization error: missing field `rank`",
       "request failed: internal: training error: serialization error: missing field `rank`"},
      {t::TrainError::adapter_merge(t::MergeError::no_adapters()), 14,
       "adapter merge failed: merge_lora_blend requires at least one adapter, got zero",
       "request failed: internal: training error: adapter merge failed: merge_lora_blend "
       "requires at least one adapter, got zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares the enumerator's value itself, so a new kind put in the middle of the list shifts
    // the later numbers and fails their rows.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(t::train_error_to_llm_error(c.error).message(), c.converted);
  }
}

// Fixes the texts of the merge errors and the order in which their arguments fill the places,
// which matters where neighbours share a type and could be swapped unnoticed.
TEST(MergeError, EveryKindFillsItsPlacesInOrder) {
  struct Case {
    t::MergeError error;
    const char* text;
  };
  // The rows must stand in the order of the enumerators, because the loop uses the row index as
  // the expected ordinal. In the rank row the arguments 8, 2, 16 read as rank 8 for adapter 0,
  // then adapter 2 with rank 16: the first adapter is the fixed reference, so only the other one's
  // index is passed.
  const Case cases[] = {
      {t::MergeError::base_tensor_missing("model.layers.0.mlp.up_proj"),
       "base tensor missing for adapter target: model.layers.0.mlp.up_proj"},
      {t::MergeError::shape_mismatch("model.layers.0.self_attn.q_proj", {4096, 4096}, {4096, 1024}),
       "shape mismatch merging model.layers.0.self_attn.q_proj: base=[4096, 4096], "
       "delta=[4096, 1024]"},
      {t::MergeError::rank_inconsistency("model.layers.0.self_attn.q_proj", 8, 2, 16),
       "adapter rank inconsistency on model.layers.0.self_attn.q_proj: adapter 0 has rank 8, "
       "adapter 2 has rank 16"},
      {t::MergeError::unpaired_halves("model.layers.1.self_attn.v_proj", "lora_B"),
       "adapter has unpaired LoRA halves for module 'model.layers.1.self_attn.v_proj': missing "
       "lora_B"},
      {t::MergeError::malformed_adapter("/adapters/a", "no adapter_config.json"),
       "malformed adapter at /adapters/a: no adapter_config.json"},
      {t::MergeError::no_adapters(), "merge_lora_blend requires at least one adapter, got zero"},
      {t::MergeError::tensor_op(vornek::tensor::TensorError::library("matmul: [2] vs [3]")),
       "libtorch error: matmul: [2] vs [3]"},
      {t::MergeError::safetensors_io("header too large"),
       "safetensors I/O failed: header too large"},
      {t::MergeError::io({13, "Permission denied"}), "io error: Permission denied (os error 13)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
    // Wrapping a merge error adds one prefix and keeps the inner text whole. A tensor failure
    // during a merge thus reads "adapter merge failed: libtorch error: matmul: [2] vs [3]".
    EXPECT_EQ(t::TrainError::adapter_merge(cases[i].error).message(),
              std::string("adapter merge failed: ") + cases[i].text);
  }
}

}  // namespace trainer_config_test
