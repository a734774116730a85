// A supervised LoRA run as its caller drives it: a tiny Llama loaded from a fake Hub, steps on
// eight fixed rows with progress reports, checkpoints and the adapter at the end; and a run
// that its progress sink cancels.

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"
#include "file_fixture.hpp"
#include "model_fixture.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/base_model_loading.hpp"
#include "train/batch.hpp"
#include "train/sft_step_api.hpp"
#include "train/trainer.hpp"

namespace sft_run_test {
namespace {

#ifdef VORNEK_TORCH_LIBRARY

using namespace vornek::train;
using namespace vornek::train::testing;
using vornek::llm::torch_engine::testing::FakeHub;
using vornek::llm::torch_engine::testing::tokenizer_json;
using vornek::testing::TempDir;
namespace fs = std::filesystem;
namespace t = vornek::tensor;

// Trainer::step with the library this build made (the product's looks beside the addon).
SftStepApi& step_api() {
  return api().sft_step();
}

// The entries point into the weights' own memory, so `weights` must stay alive and unchanged until
// the file bytes are made. The result is a string because that is how the fake Hub holds file
// contents.
std::string model_file(const FixtureWeights& weights) {
  std::vector<t::SafetensorsWriteEntry> entries;
  for (const auto& [name, w] : weights) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.values.data());
    entries.push_back({name, t::Dtype::F32, w.shape, {bytes, w.values.size() * sizeof(float)}});
  }
  auto file = t::safetensors_bytes(entries);
  EXPECT_TRUE(file);
  return std::string(file->begin(), file->end());
}

// Eight rows of 12 tokens whose first four (the prompt) are not trained.
SftBatch fixed_rows() {
  // The fixed seed gives the same rows on each call, so two runs train on identical data.
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint32_t> token(0, 39);
  SftBatch b;
  b.input_ids = {{8, 12}, {}, t::Device::cpu()};
  b.labels = {{8, 12}, {}, t::Device::cpu()};
  for (int i = 0; i < 8 * 12; ++i) {
    const std::uint32_t id = token(random);
    b.input_ids.values.push_back(id);
    // i % 12 is the column within a row: i = 15 is column 3 of row 1 and is ignored, i = 16 is
    // column 4 and is trained.
    b.labels.values.push_back(i % 12 < 4 ? k_ignore_index : static_cast<std::int64_t>(id));
  }
  b.attention_mask = {{8, 12}, std::vector<std::uint32_t>(8 * 12, 1), t::Device::cpu()};
  return b;
}

// Records the step of each completed-step event and then answers with an error at the chosen one,
// so the failing step is itself in the list.
class CountingSink final : public ProgressSink {
 public:
  explicit CountingSink(int fail_at_step) : fail_at_step_(fail_at_step) {}
  std::expected<void, TrainError> on_progress(TrainProgress event) override {
    if (const auto* done = std::get_if<ProgressStepCompleted>(&event)) {
      steps.push_back(done->step);
      if (static_cast<int>(done->step) == fail_at_step_) {
        // This error does not reach the caller as it is: the run ends with the Cancelled kind and
        // its own message, as the last test checks.
        return std::unexpected(TrainError::distributed("queue closed"));
      }
    }
    return {};
  }
  std::vector<std::uint64_t> steps;

 private:
  int fail_at_step_;
};

// The losses hold the steps that finished, also when the run fails later. `outcome` starts as
// success and is overwritten by whichever stage fails.
struct RunResult {
  std::vector<float> losses;
  std::expected<void, TrainError> outcome;
};

// The caller's loop: load, report, step until max_steps, checkpoint every save_steps, export.
RunResult run(const std::string& output_dir, std::uint64_t steps,
              std::shared_ptr<ProgressSink> sink) {
  FakeHub hub;
  const FixtureWeights weights = random_weights(tiny_shape(ModelArch::Llama));
  hub.repos["tiny/llama"] = {{"config.json", k_llama_config},
                             {"tokenizer.json", tokenizer_json()},
                             {"model.safetensors", model_file(weights)}};
  TrainConfig config;
  config.base_model_repo = "tiny/llama";
  config.output_dir = output_dir;
  config.lora = {8,
                 16.0f,
                 0.0f,
                 {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"}};
  config.optim = {1e-2, 0.9, 0.999, 1e-8, 0.0, 1.0f};
  config.max_steps = steps;
  config.batch_size = 8;
  config.gradient_accumulation_steps = 1;
  config.save_steps = 20;
  RunResult out;
  // Seeding before the model is loaded puts the process-wide generator in the same state for every
  // run, which the bit-for-bit comparison needs.
  api().manual_seed(11);
  auto trainer = Trainer::create(config, api().new_var_map(), t::Device::cpu());
  if (!trainer) {
    out.outcome = std::unexpected(trainer.error());
    return out;
  }
  trainer->progress = std::move(sink);
  auto runtime = vornek::runtime::testing::make_runtime();
  out.outcome = vornek::runtime::testing::value_of(
      *runtime, load_base_model_from(*trainer, hub.opener(), &api()), std::chrono::seconds(30));
  if (!out.outcome) return out;
  const SftBatch rows = fixed_rows();
  while (trainer->global_step < trainer->total_steps) {
    // The step advances global_step, so the index is taken first: the first report says step 0 and
    // carries the learning rate of that index.
    const std::uint64_t before = trainer->global_step;
    auto loss = run_sft_step(*trainer, step_api(), rows);
    if (!loss) {
      out.outcome = std::unexpected(loss.error());
      return out;
    }
    out.losses.push_back(*loss);
    out.outcome = trainer->report_progress(
        ProgressStepCompleted{*loss, before, trainer->schedule.lr(before), {}});
    // Returning here skips both the checkpoint and the export below, so a cancelled run writes no
    // adapter.
    if (!out.outcome) return out;
    // The counter has already advanced, so 40 steps save at 20 and 40, not at 0, and the
    // directories are named after completed steps.
    if (trainer->global_step % *config.save_steps == 0) {
      out.outcome = Trainer::save_checkpoint(output_dir, trainer->global_step, *trainer->varmap,
                                             trainer->config);
      if (!out.outcome) return out;
    }
  }
  out.outcome =
      Trainer::save_adapter(*trainer->varmap, output_dir, config.lora, config.base_model_repo);
  return out;
}

// The same configuration runs twice in one process into separate directories. The first run proves
// learning and its files; the second proves that no state left by the first changes a result.
TEST(SftRun, FortyStepsLearnTheRowsRepeatExactlyAndWriteTheirFiles) {
  const TempDir tmp("vornek-train");
  const RunResult first = run((tmp.path() / "a").string(), 40, nullptr);
  ASSERT_TRUE(first.outcome) << first.outcome.error().message();
  ASSERT_EQ(first.losses.size(), 40u);
  double head = 0, tail = 0;
  for (int i = 0; i < 5; ++i) {
    head += first.losses[i];
    tail += first.losses[35 + i];
  }
  // Averaging five losses at each end keeps one noisy step from deciding; the last five must fall
  // below 60% of the first five.
  EXPECT_LT(tail, 0.6 * head) << "first five " << head / 5 << ", last five " << tail / 5;
  const RunResult second = run((tmp.path() / "b").string(), 40, nullptr);
  ASSERT_TRUE(second.outcome);
  ASSERT_EQ(second.losses.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    // Comparing bit patterns is stricter than comparing floats: it also separates 0.0 from −0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(first.losses[i]),
              std::bit_cast<std::uint32_t>(second.losses[i]))
        << "step " << i;
  }
  for (const char* step : {"step_20", "step_40"}) {
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / step / "varmap.safetensors")) << step;
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / step / "metadata.json")) << step;
  }
  auto adapter =
      t::SafetensorsFile::open((tmp.path() / "a" / "adapter_model.safetensors").string());
  ASSERT_TRUE(adapter) << adapter.error().message();
  // Seven target modules with an A and a B factor make 14 tensors per layer, and two layers make
  // 28.
  EXPECT_EQ(adapter->tensors().size(), 2u * 7u * 2u);
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "adapter_config.json"));
}

// Ten steps are planned, but the fourth report fails. With a save interval of 20 no checkpoint
// falls due before that either.
TEST(SftRun, ASinkFailingAtStepThreeCancelsTheRunBeforeAnyAdapter) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.file("out");
  auto sink = std::make_shared<CountingSink>(3);
  const RunResult cancelled = run(out.string(), 10, sink);
  ASSERT_FALSE(cancelled.outcome);
  EXPECT_EQ(cancelled.outcome.error().kind(), TrainError::Kind::Cancelled);
  EXPECT_EQ(cancelled.outcome.error().message(), "training cancelled by progress callback");
  // Four entries show that the run stopped at the failing report and did not go on to step 4.
  EXPECT_EQ(sink->steps, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(fs::exists(out / "adapter_model.safetensors"));
  EXPECT_FALSE(fs::exists(out / "adapter_config.json"));
}

#endif

}  // namespace
}  // namespace sft_run_test
