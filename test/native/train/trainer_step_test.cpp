// Trainer::step's bookkeeping over a fake libtorch step: the learning rate of each call, the
// scale of the backward pass, the updates that close each accumulation group, the counters,
// and the failures' kinds; and the preference steps, which end with the same update. The numerics
// themselves are tested against libtorch (train/step_test.cpp).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "train/batch.hpp"
#include "train/preference_step_api.hpp"
#include "train/preference_trainer.hpp"
#include "train/sft_step_api.hpp"
#include "train/trainer.hpp"

namespace trainer_step_test {

namespace t = vornek::train;
namespace tensor = vornek::tensor;

// What the fakes saw, in order: "lr {rate}", "backward {scale}", "update".
struct Log {
  // One list shared by all fakes of a test. That is what makes the order between the optimizer's
  // entries and those of the step API checkable.
  std::vector<std::string> events;
  // Read at the time of each update, so a test can let some updates pass and then make the next
  // one fail on the same trainer.
  bool refuse_update = false;
};

// Writes rate changes and updates into the shared log. Its other answers are empty, as the step
// tests look only at the log and the trainer's counters.
class FakeOptimizer final : public tensor::TorchOptimizer {
 public:
  explicit FakeOptimizer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::vector<std::string> parameters() const override { return {}; }
  tensor::AdamWSettings settings() const override { return {}; }
  // fmt prints the shortest text that reads back as the same double, so a rate of exactly 0.25 is
  // logged as "lr 0.25". A rate off by one bit would print many digits and fail the comparison.
  void set_learning_rate(double lr) override { log_->events.push_back(fmt::format("lr {}", lr)); }
  std::uint64_t updates() const override { return 0; }
  std::expected<void, tensor::TensorError> step() override {
    // A refused update leaves no entry: "update" in the log means one that succeeded.
    if (log_->refuse_update) return std::unexpected(tensor::TensorError::library("no moments"));
    log_->events.push_back("update");
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
};

// Its one job is to hand the log to the optimizer that the trainer creates for itself, which the
// tests never build directly.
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

// Only has to be there, since the steps refuse to run without a model. The fake step API ignores
// it, so the empty logits are not computed with.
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
  // The default of -1 matches no call, because the count starts at 0, so the fake succeeds unless
  // told otherwise.
  FakeStepApi(std::shared_ptr<Log> log, int fail_at = -1)
      : log_(std::move(log)), fail_at_(fail_at) {}
  std::expected<float, tensor::TensorError> loss_and_backward(t::TrainableModel&,
                                                              std::span<const std::uint32_t> ids,
                                                              std::span<const std::int64_t>,
                                                              std::int64_t batch, std::int64_t seq,
                                                              double scale) override {
    // The ids arrive flat, so their number must equal rows times length: 2 · 3 = 6 for the batch
    // used here.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(batch * seq));
    // Compares the count before raising it, which makes fail_at zero-based. The failing call is
    // counted too: with fail_at 1 the calls answer 1, an error, then 3. It also returns ahead of
    // the log entry, so a failed backward pass is not logged.
    if (calls_++ == fail_at_) return std::unexpected(tensor::TensorError::library("gather"));
    log_->events.push_back(fmt::format("backward {}", scale));
    return static_cast<float>(calls_);
  }
  // Clipping succeeds without a log entry, so the expected event lists say nothing about whether
  // it ran.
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

// The base rate is 0.75 and the schedule is constant after warmup. With a warmup of 2 the rates
// are 0.75 · 1/3 = 0.25, 0.75 · 2/3 = 0.5 and then 0.75.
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

// Two rows of three tokens. Each tensor carries its shape beside a flat vector, and the two must
// agree: 6 values for {2, 3}. Tests that want a mismatch alter the shape alone.
t::SftBatch batch() {
  t::SftBatch b;
  b.input_ids = {{2, 3}, std::vector<std::uint32_t>(6, 1), tensor::Device::cpu()};
  b.attention_mask = b.input_ids;
  b.labels = {{2, 3}, std::vector<std::int64_t>(6, 1), tensor::Device::cpu()};
  return b;
}

// Runs five calls for each accumulation value. The rate follows the calls, not the updates: with a
// group of 4 it climbs 0.25, 0.5, 0.75 inside the first group, and the update at its end uses the
// rate of the fourth call.
TEST(TrainerStep, EachCallSetsItsRateAndEveryNthCallUpdates) {
  struct Case {
    std::uint64_t accumulation;
    std::vector<std::string> events;
  };
  // The loss is scaled by one over the group size, so four backward passes at 0.25 add up to the
  // gradient of one averaged batch. The fifth call opens a new group and therefore ends without an
  // update.
  const Case cases[] = {
      {4,
       {"lr 0.25", "backward 0.25", "lr 0.5", "backward 0.25", "lr 0.75", "backward 0.25",
        "lr 0.75", "backward 0.25", "update", "lr 0.75", "backward 0.25"}},
      {1,
       {"lr 0.25", "backward 1", "update", "lr 0.5", "backward 1", "update", "lr 0.75",
        "backward 1", "update", "lr 0.75", "backward 1", "update", "lr 0.75", "backward 1",
        "update"}},
  };
  // An accumulation of 0 must behave like 1, with scale 1 and an update on each call, instead of
  // dividing by zero.
  for (const std::uint64_t accumulation : {4u, 1u, 0u}) {
    SCOPED_TRACE(accumulation);
    // Both 1 and 0 use the second row, which is how their equality is stated.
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
      // The fake answers 1, 2, 3 and so on, and the caller gets that number back unscaled even
      // when the backward pass ran at 0.25.
      EXPECT_EQ(*loss, static_cast<float>(call + 1));
      // global_step counts successful calls, so it moves on also when the call only adds to a
      // group.
      EXPECT_EQ(trainer->global_step, static_cast<std::uint64_t>(call + 1));
    }
    EXPECT_EQ(log->events, c.events);
    // After five calls a group of 4 has one call pending. With groups of one the count is back at
    // 0 after each update.
    EXPECT_EQ(trainer->accum_count, accumulation == 4 ? 1u : 0u);
  }
}

// Takes one trainer through four failures in a row: no model, a failing backward pass, labels of
// the wrong shape and a refused update. The counters are checked after each, since they decide the
// next rate and where the group ends.
TEST(TrainerStep, FailuresLeaveTheirCountersAsTheyWere) {
  auto log = std::make_shared<Log>();
  auto trainer =
      t::Trainer::create(config(2, 0), std::make_shared<FakeStore>(log), tensor::Device::cpu());
  ASSERT_TRUE(trainer);
  // Goes through the public step, which must refuse before it sets a rate. The empty log below
  // confirms that.
  const auto unloaded = trainer->step(batch());
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(),
            "invalid training config: Trainer::step requires a loaded model — call "
            "load_base_model first");
  EXPECT_EQ(trainer->global_step, 0u);
  EXPECT_TRUE(log->events.empty());

  trainer->model = std::make_shared<FakeModel>();
  // Fails the second call that reaches this API. The first one succeeds and leaves the trainer in
  // the middle of a group of 2, with both counters at 1.
  FakeStepApi api(log, 1);
  ASSERT_TRUE(t::run_sft_step(*trainer, api, batch()));
  const auto failed = t::run_sft_step(*trainer, api, batch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), t::TrainError::Kind::Tensor);
  EXPECT_EQ(trainer->global_step, 1u);
  // The failed call does not count towards the group, so the next successful backward pass is
  // still the one that closes it.
  EXPECT_EQ(trainer->accum_count, 1u);

  t::SftBatch wrong = batch();
  // {3, 2} still describes 6 values, so a check of the element count alone would let it through.
  // The fake would also have succeeded at this point, so the error has to come from the step's own
  // comparison of shapes.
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
  // The call is added to the group once its backward pass succeeds, before the update is tried.
  // The group is cleared only after a successful update, so the count stays at 2, while
  // global_step waits for the whole call and remains 1.
  EXPECT_EQ(trainer->accum_count, 2u);
  EXPECT_EQ(trainer->global_step, 1u);
}

}  // namespace trainer_step_test

namespace trainer_step_test {

// The preference steps over fakes: the same update as the supervised step, each method's
// refusals in their order, and what reaches the library.

// Answers loss 1, 2, 3, … from whichever method is called and logs its settings.
class FakePreferenceApi final : public t::PreferenceStepApi {
 public:
  explicit FakePreferenceApi(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Nothing here freezes a model: the tests put a FakeFrozen into the trainer themselves.
  std::shared_ptr<t::FrozenModel> freeze(std::unique_ptr<t::TrainableModel>) override {
    return nullptr;
  }
  std::expected<float, tensor::TensorError> dpo_loss_and_backward(
      t::TrainableModel&, t::FrozenModel&, const t::TokenRows& chosen, const t::TokenRows& rejected,
      float beta, double scale) override {
    // Logs the shapes of both sides separately. Chosen and rejected rows have different lengths in
    // the test batch, so swapping them would show in the entry.
    return answer(fmt::format("dpo [{}, {}] [{}, {}] {}", chosen.batch, chosen.seq, rejected.batch,
                              rejected.seq, beta),
                  scale);
  }
  std::expected<float, tensor::TensorError> kto_loss_and_backward(
      t::TrainableModel&, t::FrozenModel&, const t::TokenRows& rows,
      std::span<const float> desirable, float beta, float lambda_d, float lambda_u,
      double scale) override {
    // Writes the number of flags rather than their values, followed by beta and the two lambdas in
    // parameter order.
    return answer(fmt::format("kto [{}, {}] {} {} {} {}", rows.batch, rows.seq, desirable.size(),
                              beta, lambda_d, lambda_u),
                  scale);
  }
  std::expected<float, tensor::TensorError> orpo_loss_and_backward(t::TrainableModel&,
                                                                   const t::TokenRows&,
                                                                   const t::TokenRows&,
                                                                   float lambda,
                                                                   double scale) override {
    // This method and the next get no frozen model, and they log only their settings, so their
    // entries do not show the batch.
    return answer(fmt::format("orpo {}", lambda), scale);
  }
  std::expected<float, tensor::TensorError> simpo_loss_and_backward(t::TrainableModel&,
                                                                    const t::TokenRows&,
                                                                    const t::TokenRows&, float beta,
                                                                    float gamma,
                                                                    double scale) override {
    return answer(fmt::format("simpo {} {}", beta, gamma), scale);
  }

 private:
  // The common end of the four methods: it logs the call with its scale and answers the next loss.
  // One counter serves them all, so the number depends on how many calls came before, whichever
  // methods they used.
  std::expected<float, tensor::TensorError> answer(std::string call, double scale) {
    log_->events.push_back(fmt::format("{} × {}", call, scale));
    return static_cast<float>(++calls_);
  }
  std::shared_ptr<Log> log_;
  int calls_ = 0;
};

// Satisfies the check for a loaded reference model. The fake preference API never runs it.
class FakeFrozen final : public t::FrozenModel {
 public:
  std::expected<t::Logits, tensor::TensorError> forward_frozen(std::span<const std::uint32_t>,
                                                               std::int64_t,
                                                               std::int64_t) override {
    return t::Logits{};
  }
};

// Accepts every event. The test uses it for its address, to see that the trainer keeps the very
// sink it was given.
class SilentSink final : public t::ProgressSink {
 public:
  std::expected<void, t::TrainError> on_progress(t::TrainProgress) override { return {}; }
};

// Two pairs, with 3 tokens per chosen row and 5 per rejected row. The sides must agree in the
// number of rows but not in length, hence 6 values on one side and 10 on the other.
t::PreferenceBatch pairs() {
  t::PreferenceBatch b;
  b.chosen_input_ids = {{2, 3}, std::vector<std::uint32_t>(6, 1), tensor::Device::cpu()};
  b.chosen_labels = {{2, 3}, std::vector<std::int64_t>(6, 1), tensor::Device::cpu()};
  b.chosen_attention_mask = b.chosen_input_ids;
  b.rejected_input_ids = {{2, 5}, std::vector<std::uint32_t>(10, 1), tensor::Device::cpu()};
  b.rejected_labels = {{2, 5}, std::vector<std::int64_t>(10, 1), tensor::Device::cpu()};
  b.rejected_attention_mask = b.rejected_input_ids;
  return b;
}

// Two rows with one flag each, 1 for a desirable row and 0 for an undesirable one. The length of
// desirable must match the number of rows.
t::RatedBatch rated() {
  t::RatedBatch b;
  b.input_ids = {{2, 3}, std::vector<std::uint32_t>(6, 1), tensor::Device::cpu()};
  b.labels = {{2, 3}, std::vector<std::int64_t>(6, 1), tensor::Device::cpu()};
  b.attention_mask = b.input_ids;
  b.desirable = {{2}, {1.0f, 0.0f}, tensor::Device::cpu()};
  return b;
}

// Runs nine DPO calls in groups of 4, which gives two full groups and one call left over, and
// checks the losses, both counters and the complete log.
TEST(PreferenceStep, EveryCallAnswersItsLossAndEveryFourthUpdates) {
  auto log = std::make_shared<Log>();
  t::DpoConfig config;
  // The qualified name is needed: the local variable config hides the function of the same name.
  config.core = trainer_step_test::config(4, 2);
  config.beta = 0.5f;
  config.reference_model_revision = "v2";
  const auto sink = std::make_shared<SilentSink>();
  auto trainer =
      t::Trainer::new_dpo(config, std::make_shared<FakeStore>(log), tensor::Device::cpu(), sink);
  ASSERT_TRUE(trainer) << trainer.error().message();
  // The sink and the settings as given; no other method's.
  EXPECT_EQ(trainer->progress, sink);
  EXPECT_EQ(trainer->dpo->reference_model_revision, "v2");
  // The four settings are optional members, and exactly the one belonging to the constructor used
  // may be filled, because each step decides by them whether the trainer is of its kind.
  EXPECT_FALSE(trainer->kto || trainer->orpo || trainer->simpo);
  trainer->model = std::make_shared<FakeModel>();
  trainer->reference_model = std::make_shared<FakeFrozen>();
  FakePreferenceApi api(log);
  // The supervised API is passed as well because the preference steps finish with the same update.
  // Its loss must not be used: that would log a "backward" entry, and the expected list has none.
  FakeStepApi update(log);
  for (int call = 0; call < 9; ++call) {
    const auto loss = t::run_dpo_step(*trainer, api, update, pairs());
    ASSERT_TRUE(loss) << loss.error().message();
    EXPECT_EQ(*loss, static_cast<float>(call + 1));
    EXPECT_EQ(trainer->global_step, static_cast<std::uint64_t>(call + 1));
    // The count returns to 0 with each update, so it runs 1, 2, 3, 0, 1, 2, 3, 0, 1 over the nine
    // calls.
    EXPECT_EQ(trainer->accum_count, static_cast<std::uint64_t>((call + 1) % 4));
  }
  // The rate of each call's step, its backward pass at 1/4, and the update after every fourth.
  std::vector<std::string> expected;
  for (int call = 0; call < 9; ++call) {
    expected.push_back(call == 0 ? "lr 0.25" : call == 1 ? "lr 0.5" : "lr 0.75");
    expected.push_back("dpo [2, 3] [2, 5] 0.5 × 0.25");
    // Calls 3 and 7, counted from 0, close their groups. The update comes after that call's rate
    // and loss.
    if (call % 4 == 3) expected.push_back("update");
  }
  EXPECT_EQ(log->events, expected);
}

// Each refusal is provoked with the later conditions still unmet, so its text shows which check
// runs first: policy model, then reference model where the method needs one, then the kind of
// trainer. After that come the batch checks, and finally the constructor's validation.
TEST(PreferenceStep, RefusalsComeInOrderAndTheBatchIsChecked) {
  auto log = std::make_shared<Log>();
  auto store = std::make_shared<FakeStore>(log);
  FakePreferenceApi api(log);
  FakeStepApi update(log);
  t::KtoConfig kto;
  kto.core = config(1, 0);
  // A null sink is accepted, as progress reporting is optional.
  auto trainer = t::Trainer::new_kto(kto, store, tensor::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  // Checks the kind and returns the message. If a step succeeds unexpectedly it answers an empty
  // string, because calling error() on an expected that holds a value is undefined behaviour.
  const auto refused = [&](const std::expected<float, t::TrainError>& out) {
    EXPECT_FALSE(out);
    if (out) return std::string();
    EXPECT_EQ(out.error().kind(), t::TrainError::Kind::InvalidConfig);
    return out.error().message();
  };
  const std::string p = "invalid training config: ";
  // A KTO trainer asked for a DPO step has the wrong kind and no models, and the missing policy
  // model is reported first.
  EXPECT_EQ(refused(trainer->step_dpo(pairs())),
            p + "Trainer::step_dpo requires a loaded policy model — call load_models_dpo first");
  trainer->model = std::make_shared<FakeModel>();
  EXPECT_EQ(refused(t::run_dpo_step(*trainer, api, update, pairs())),
            p + "Trainer::step_dpo requires a loaded reference model — call load_models_dpo "
                "first");
  // The trainer's own method is refused too while the reference model is missing, and the text
  // names the KTO loader instead of the DPO one.
  EXPECT_EQ(refused(t::run_kto_step(*trainer, api, update, rated())),
            p + "Trainer::step_kto requires a loaded reference model — call load_models_kto "
                "first");
  trainer->reference_model = std::make_shared<FakeFrozen>();
  // With both models in place the kind of the trainer is finally looked at. Only now does the
  // message point to the right constructor.
  EXPECT_EQ(refused(t::run_dpo_step(*trainer, api, update, pairs())),
            p + "Trainer::step_dpo requires a DPO trainer (use Trainer::new_dpo)");
  EXPECT_EQ(refused(trainer->step_orpo(pairs())),
            p + "Trainer::step_orpo requires an ORPO trainer (use Trainer::new_orpo)");
  EXPECT_EQ(refused(trainer->step_simpo(pairs())),
            p + "Trainer::step_simpo requires a SimPO trainer (use Trainer::new_simpo)");
  // No rate was set by any of these refusals, so they leave the optimizer and the counters
  // untouched.
  EXPECT_TRUE(log->events.empty());
  EXPECT_EQ(trainer->global_step, 0u);

  // The method's own step reaches the library with its settings.
  ASSERT_TRUE(t::run_kto_step(*trainer, api, update, rated()));
  // Entry 0 is the rate, so the loss call is entry 1. It shows shape [2, 3], 2 flags, then 0.1, 1
  // and 1, which are the defaults of KtoConfig since the test sets none of them, and scale 1 for
  // groups of one.
  EXPECT_EQ(log->events[1], "kto [2, 3] 2 0.1 1 1 × 1");
  // Batches whose shapes do not fit are Tensor errors after the rate was set; no counter moves.
  t::RatedBatch flags = rated();
  // Three flags for two rows. The flags agree with their own shape, so only the comparison with
  // the rows can find this.
  flags.desirable = {{3}, {1, 1, 0}, tensor::Device::cpu()};
  t::RatedBatch labels = rated();
  labels.labels.shape = {3, 2};
  for (const t::RatedBatch& wrong : {flags, labels}) {
    const auto out = t::run_kto_step(*trainer, api, update, wrong);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), t::TrainError::Kind::Tensor);
  }
  // The 1 comes from the successful KTO call above. Neither of the two wrong batches added to it.
  EXPECT_EQ(trainer->global_step, 1u);

  t::OrpoConfig orpo;
  orpo.core = config(1, 0);
  orpo.lambda = 0.25f;
  auto o = t::Trainer::new_orpo(orpo, store, tensor::Device::cpu(), nullptr);
  ASSERT_TRUE(o);
  // The same order holds for the methods without a reference: an ORPO trainer with no model is
  // told to load one before it is told that it is the wrong kind.
  EXPECT_EQ(refused(o->step_simpo(pairs())),
            p + "Trainer::step_simpo requires a loaded policy model — call load_models_simpo "
                "first");
  o->model = std::make_shared<FakeModel>();
  // Only the policy model was added, and the check has already moved on to the kind of trainer.
  // SimPO does not ask for a reference model.
  EXPECT_EQ(refused(t::run_simpo_step(*o, api, update, pairs())),
            p + "Trainer::step_simpo requires a SimPO trainer (use Trainer::new_simpo)");
  t::PreferenceBatch uneven = pairs();
  // Ids and labels are reshaped together so that they still match each other and hold 10 values.
  // What is left to complain about is the row count, 2 chosen against 5 rejected.
  uneven.rejected_input_ids.shape = {5, 2};
  uneven.rejected_labels.shape = {5, 2};
  const auto rows = t::run_orpo_step(*o, api, update, uneven);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "libtorch error: 2 chosen rows against 5 rejected rows");
  // Succeeds although reference_model was never set on this trainer, so ORPO needs the policy
  // model alone.
  ASSERT_TRUE(t::run_orpo_step(*o, api, update, pairs()));
  EXPECT_EQ(log->events.back(), "update");
  // Counted from the end, because the log already holds the entries of the KTO trainer, which
  // shares the store and through it the log.
  EXPECT_EQ(log->events[log->events.size() - 2], "orpo 0.25 × 1");

  t::SimpoConfig simpo;
  simpo.core = config(1, 0);
  // Shows that the preference constructors validate their core config like Trainer::create does,
  // down to the same message.
  simpo.core.lora.rank = 0;
  const auto bad = t::Trainer::new_simpo(simpo, store, tensor::Device::cpu(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid training config: lora.rank must be > 0");
}

}  // namespace trainer_step_test
