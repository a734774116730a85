// Trainer::step's bookkeeping over a fake libtorch step: the learning rate of each call, the
// scale of the backward pass, the updates that close each accumulation group, the counters,
// and the failures' kinds. The numerics themselves are tested against libtorch
// (train/step_test.cpp).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "train/batch.hpp"
#include "train/sft_step_api.hpp"
#include "train/trainer.hpp"

namespace trainer_step_test {

namespace t = vornek::train;
namespace tensor = vornek::tensor;

// What the fakes saw, in order: "lr {rate}", "backward {scale}", "update".
struct Log {
  std::vector<std::string> events;
  bool refuse_update = false;
};

class FakeOptimizer final : public tensor::TorchOptimizer {
 public:
  explicit FakeOptimizer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::vector<std::string> parameters() const override { return {}; }
  tensor::AdamWSettings settings() const override { return {}; }
  void set_learning_rate(double lr) override { log_->events.push_back(fmt::format("lr {}", lr)); }
  std::uint64_t updates() const override { return 0; }
  std::expected<void, tensor::TensorError> step() override {
    if (log_->refuse_update) return std::unexpected(tensor::TensorError::library("no moments"));
    log_->events.push_back("update");
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeStore final : public tensor::TorchVarStore {
 public:
  explicit FakeStore(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<void, tensor::TensorError> get_or_create(std::string_view,
                                                         std::span<const std::int64_t>,
                                                         const tensor::VarInit&) override {
    return {};
  }
  std::size_t size() const override { return 0; }
  std::expected<std::vector<float>, tensor::TensorError> values(std::string_view) const override {
    return std::vector<float>{};
  }
  std::vector<std::string> names() const override { return {}; }
  std::expected<std::unique_ptr<tensor::TorchOptimizer>, tensor::TensorError> new_adamw(
      std::span<const std::string>, const tensor::AdamWSettings&) override {
    return std::make_unique<FakeOptimizer>(log_);
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeModel final : public t::TrainableModel {
 public:
  t::ModelArch arch() const override { return t::ModelArch::Llama; }
  t::TrainDtype dtype() const override { return t::TrainDtype::F32; }
  std::vector<t::ProjectionInfo> projections() const override { return {}; }
  std::expected<t::Logits, tensor::TensorError> logits(std::span<const std::uint32_t>, std::int64_t,
                                                       std::int64_t) override {
    return t::Logits{};
  }
};

// Answers loss 1, 2, 3, … and fails the call numbered `fail_at` (from 0).
class FakeStepApi final : public t::SftStepApi {
 public:
  FakeStepApi(std::shared_ptr<Log> log, int fail_at = -1)
      : log_(std::move(log)), fail_at_(fail_at) {}
  std::expected<float, tensor::TensorError> loss_and_backward(t::TrainableModel&,
                                                              std::span<const std::uint32_t> ids,
                                                              std::span<const std::int64_t>,
                                                              std::int64_t batch, std::int64_t seq,
                                                              double scale) override {
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(batch * seq));
    if (calls_++ == fail_at_) return std::unexpected(tensor::TensorError::library("gather"));
    log_->events.push_back(fmt::format("backward {}", scale));
    return static_cast<float>(calls_);
  }
  std::expected<float, tensor::TensorError> clip_lora_gradients(t::VarMap&, float) override {
    return 0.0f;
  }
  std::expected<float, tensor::TensorError> clip_all_gradients(t::VarMap&, float) override {
    return 0.0f;
  }

 private:
  std::shared_ptr<Log> log_;
  int fail_at_;
  int calls_ = 0;
};

t::TrainConfig config(std::uint64_t accumulation, std::uint64_t warmup) {
  t::TrainConfig c;
  c.base_model_repo = "tiny/llama";
  c.output_dir = "/tmp/out";
  c.lora = {8, 16.0f, 0.0f, {"q_proj"}};
  c.optim = {0.75, 0.9, 0.999, 1e-8, 0.0, std::nullopt};
  c.scheduler = {t::SchedulerKind::Constant, warmup};
  c.max_steps = 100;
  c.batch_size = 2;
  c.gradient_accumulation_steps = accumulation;
  return c;
}

t::SftBatch batch() {
  t::SftBatch b;
  b.input_ids = {{2, 3}, std::vector<std::uint32_t>(6, 1), tensor::Device::cpu()};
  b.attention_mask = b.input_ids;
  b.labels = {{2, 3}, std::vector<std::int64_t>(6, 1), tensor::Device::cpu()};
  return b;
}

TEST(TrainerStep, EachCallSetsItsRateAndEveryNthCallUpdates) {
  struct Case {
    std::uint64_t accumulation;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {4,
       {"lr 0.25", "backward 0.25", "lr 0.5", "backward 0.25", "lr 0.75", "backward 0.25",
        "lr 0.75", "backward 0.25", "update", "lr 0.75", "backward 0.25"}},
      {1,
       {"lr 0.25", "backward 1", "update", "lr 0.5", "backward 1", "update", "lr 0.75",
        "backward 1", "update", "lr 0.75", "backward 1", "update", "lr 0.75", "backward 1",
        "update"}},
  };
  for (const std::uint64_t accumulation : {4u, 1u, 0u}) {
    SCOPED_TRACE(accumulation);
    const Case& c = cases[accumulation == 4 ? 0 : 1];
    auto log = std::make_shared<Log>();
    auto trainer = t::Trainer::create(config(accumulation, 2), std::make_shared<FakeStore>(log),
                                      tensor::Device::cpu());
    ASSERT_TRUE(trainer) << trainer.error().message();
    trainer->model = std::make_shared<FakeModel>();
    FakeStepApi api(log);
    for (int call = 0; call < 5; ++call) {
      const auto loss = t::run_sft_step(*trainer, api, batch());
      ASSERT_TRUE(loss) << loss.error().message();
      EXPECT_EQ(*loss, static_cast<float>(call + 1));
      EXPECT_EQ(trainer->global_step, static_cast<std::uint64_t>(call + 1));
    }
    EXPECT_EQ(log->events, c.events);
    EXPECT_EQ(trainer->accum_count, accumulation == 4 ? 1u : 0u);
  }
}

TEST(TrainerStep, FailuresLeaveTheirCountersAsTheyWere) {
  auto log = std::make_shared<Log>();
  auto trainer =
      t::Trainer::create(config(2, 0), std::make_shared<FakeStore>(log), tensor::Device::cpu());
  ASSERT_TRUE(trainer);
  const auto unloaded = trainer->step(batch());
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(),
            "invalid training config: Trainer::step requires a loaded model — call "
            "load_base_model first");
  EXPECT_EQ(trainer->global_step, 0u);
  EXPECT_TRUE(log->events.empty());

  trainer->model = std::make_shared<FakeModel>();
  FakeStepApi api(log, 1);
  ASSERT_TRUE(t::run_sft_step(*trainer, api, batch()));
  const auto failed = t::run_sft_step(*trainer, api, batch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), t::TrainError::Kind::Tensor);
  EXPECT_EQ(trainer->global_step, 1u);
  EXPECT_EQ(trainer->accum_count, 1u);

  t::SftBatch wrong = batch();
  wrong.labels.shape = {3, 2};
  const auto shape = t::run_sft_step(*trainer, api, wrong);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), t::TrainError::Kind::Tensor);
  EXPECT_EQ(trainer->accum_count, 1u);

  // The update that closes the group fails: the call counted, the step did not.
  log->refuse_update = true;
  const auto refused = t::run_sft_step(*trainer, api, batch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "optimizer step failed: no moments");
  EXPECT_EQ(trainer->accum_count, 2u);
  EXPECT_EQ(trainer->global_step, 1u);
}

}  // namespace trainer_step_test
