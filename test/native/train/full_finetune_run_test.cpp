// A full fine-tuning run as its caller drives it, on libtorch: a tiny Llama with tied
// embeddings from a fake Hub, every weight trained on eight fixed rows with progress reports
// and checkpoints, and the model written at the end, which the inference decoder loads and
// which gives the trained model's logits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"
#include "file_fixture.hpp"
#include "model_fixture.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/safetensors_writer.hpp"
#include "tensor/torch_library.hpp"
#include "train/batch.hpp"
#include "train/dataset.hpp"
#include "train/full_finetune.hpp"
#include "train/trainer.hpp"

namespace full_finetune_run_test {
namespace {

#ifdef VORNEK_TORCH_LIBRARY

using namespace vornek::train;
using namespace vornek::train::testing;
using vornek::llm::torch_engine::testing::FakeHub;
using vornek::llm::torch_engine::testing::tokenizer_json;
using vornek::testing::TempDir;
namespace fs = std::filesystem;
namespace t = vornek::tensor;
using Strings = std::vector<std::string>;

// Hidden size 32 over 4 heads gives heads of 8, and 2 key/value heads serve 4 query heads. The
// vocabulary of 40 bounds the token ids that FixedRows draws and sets the 40 logits compared
// below. These numbers have to agree with tiny_shape(ModelArch::Llama), from which both the
// weights and the decoder's shape are taken.
const char* const k_tied_llama_config =
    R"({"model_type":"llama","hidden_size":32,"intermediate_size":48,"vocab_size":40,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,)"
    R"("rms_norm_eps":1e-5,"rope_theta":10000.0,"max_position_embeddings":64,)"
    R"("tie_word_embeddings":true})";

// The fixture's weights without the output head, which tied embeddings do not read.
FixtureWeights tied_weights() {
  // The first test calls this again for the base model it compares with, so it counts on
  // random_weights repeating its values for the same shape.
  FixtureWeights weights = random_weights(tiny_shape(ModelArch::Llama));
  weights.erase("lm_head.weight");
  return weights;
}

// Gives the fixture's weights as the bytes of an f32 safetensors file, used both as the fake Hub's
// download and as the base model on disk.
std::string model_file(const FixtureWeights& weights) {
  std::vector<t::SafetensorsWriteEntry> entries;
  // The loop binds by reference because each entry points into the values held by `weights`; a
  // copy made per turn would be gone before the entries are serialized.
  for (const auto& [name, w] : weights) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.values.data());
    // The length is in bytes, not elements: 32 floats make 128 bytes.
    entries.push_back({name, t::Dtype::F32, w.shape, {bytes, w.values.size() * sizeof(float)}});
  }
  auto file = t::safetensors_bytes(entries);
  EXPECT_TRUE(file);
  return std::string(file->begin(), file->end());
}

// Eight rows of 12 tokens whose first four (the prompt) are not trained, at every step.
class FixedRows final : public TrainingDataset<SftBatch> {
 public:
  FixedRows() {
    // A fixed seed gives the same rows in every run, so the fall in loss that the test asks for
    // does not hang on a lucky draw.
    std::mt19937 random(5);
    // Both bounds are inclusive: ids 0 to 39 fill the vocabulary of 40, and 40 would already be
    // outside the embedding table.
    std::uniform_int_distribution<std::uint32_t> token(0, 39);
    rows_.input_ids = {{8, 12}, {}, t::Device::cpu()};
    rows_.labels = {{8, 12}, {}, t::Device::cpu()};
    for (int i = 0; i < 8 * 12; ++i) {
      const std::uint32_t id = token(random);
      rows_.input_ids.values.push_back(id);
      // i % 12 is the column within a row. For i = 14 it is 2, a prompt token, so the label is
      // ignored; for i = 17 it is 5, so the label is the token itself. Labels stand at the same
      // position as their input, with no shift by one here.
      rows_.labels.values.push_back(i % 12 < 4 ? k_ignore_index : static_cast<std::int64_t>(id));
    }
    // All ones: the rows have equal length, so there is no padding to mask.
    rows_.attention_mask = {{8, 12}, std::vector<std::uint32_t>(8 * 12, 1), t::Device::cpu()};
  }
  std::size_t len() const noexcept override { return 8; }
  // The second argument is ignored and the same rows come back for each step. The model can
  // therefore learn them by heart, which is what makes a steep fall in loss a fair demand after 20
  // steps.
  std::expected<SftBatch, TrainError> batch(std::uint64_t batch_size,
                                            std::uint64_t) const override {
    EXPECT_EQ(batch_size, 8u);
    return rows_;
  }
  const SftBatch& rows() const { return rows_; }

 private:
  SftBatch rows_;
};

// Every report as a line, and the losses.
class RecordingSink final : public ProgressSink {
 public:
  // The event is recorded first and the failure returned afterwards, so the line of the failing
  // step is still in `lines`.
  std::expected<void, TrainError> on_progress(TrainProgress event) override {
    std::visit(
        [this](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // The branches are chosen at compile time because the event types have different fields;
          // with a plain `if`, e.total_steps would have to exist in each of them.
          if constexpr (std::is_same_v<E, ProgressStarted>) {
            lines.push_back("started " + std::to_string(e.total_steps));
          } else if constexpr (std::is_same_v<E, ProgressStepCompleted>) {
            lines.push_back("step " + std::to_string(e.step));
            losses.push_back(e.loss);
            // Worked out afresh at each step report and left alone by the other kinds. With
            // fail_at_step = 2, steps 0 and 1 pass, and from the report of step 2 on the sink
            // refuses, whatever event comes next, until another step is reported.
            failing = static_cast<int>(e.step) == fail_at_step;
          } else if constexpr (std::is_same_v<E, ProgressCheckpointSaved>) {
            lines.push_back("checkpoint " + std::to_string(e.step) + " " + e.path);
          } else if constexpr (std::is_same_v<E, ProgressFinished>) {
            lines.push_back("finished " + std::to_string(e.total_steps) + " " + e.adapter_dir);
            final_loss = e.final_loss;
          } else {
            lines.push_back("other");
          }
        },
        static_cast<const TrainProgress::variant&>(event));
    // The error is made as a distributed one, while the last test expects the run to end as
    // Cancelled: the kind the caller sees is set by the run, not by the sink.
    if (failing) return std::unexpected(TrainError::distributed("queue closed"));
    return {};
  }
  //! The step whose report fails; none by default.
  int fail_at_step = -1;
  bool failing = false;
  Strings lines;
  std::vector<float> losses;
  // Stays at -1 unless a finished report arrives.
  float final_loss = -1;
};

// What a test looks at once run() has returned. The trainer is optional because run() makes it.
// Members are destroyed in reverse order, so the trainer goes before the sink and the hub declared
// ahead of it.
struct RunState {
  FakeHub hub;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FixedRows rows;
  std::optional<Trainer> trainer;
  std::expected<void, TrainError> outcome;
};

// Makes the trainer and drives it to its end, leaving the result in r.outcome without judging it,
// since one test wants a failure. An ASSERT in here ends only this function and not the test that
// called it.
void run(RunState& r, const std::string& output_dir, std::uint64_t steps,
         std::optional<std::uint64_t> save_steps, MixedPrecision precision,
         bool load_first = false) {
  r.hub.repos["tiny/llama"] = {{"config.json", k_tied_llama_config},
                               {"tokenizer.json", tokenizer_json()},
                               {"model.safetensors", model_file(tied_weights())}};
  FullFineTuneConfig config;
  config.core.base_model_repo = "tiny/llama";
  config.core.output_dir = output_dir;
  // The last number is the limit for gradient clipping; the trainer's own tests see theirs arrive
  // in the clipping call.
  config.core.optim = {1e-2, 0.9, 0.999, 1e-8, 0.0, 1.0f};
  config.core.max_steps = steps;
  // Has to stay 8: FixedRows checks the size it is asked for and hands out its eight rows
  // regardless.
  config.core.batch_size = 8;
  // With an accumulation of 1, each batch is one optimizer step, so step reports, losses and
  // global_step can be counted one to one.
  config.core.gradient_accumulation_steps = 1;
  config.core.save_steps = save_steps;
  config.core.mixed_precision = precision;
  api().manual_seed(11);
  auto made = Trainer::new_full_finetune(config, api().new_var_map(), t::Device::cpu(), r.sink);
  ASSERT_TRUE(made) << made.error().message();
  // Moved into the state so that the tests can still reach the model and the step counter after
  // the run.
  r.trainer.emplace(std::move(*made));
  auto runtime = vornek::runtime::testing::make_runtime();
  // Loading beforehand puts a model on the trainer, which the run must then keep; the hub's list
  // of fetched files shows whether it loaded again.
  if (load_first) {
    const auto loaded = vornek::runtime::testing::value_of(
        *runtime, load_models_full_finetune_from(*r.trainer, r.hub.opener(), &api()),
        std::chrono::seconds(60));
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  r.outcome = vornek::runtime::testing::value_of(
      *runtime, run_full_finetune_from(*r.trainer, r.rows, r.hub.opener(), &api()),
      std::chrono::seconds(60));
}

// The logits after the first row's tokens, from the inference decoder over `model` (a
// safetensors file of a tied tiny Llama).
std::vector<float> inference_last_logits(const fs::path& model,
                                         const std::vector<std::int64_t>& tokens) {
  // The inference side opens the library for itself and shares nothing with the trainer but the
  // file on disk.
  auto torch = t::open_torch_library(VORNEK_TORCH_LIBRARY);
  EXPECT_TRUE(torch) << torch.error().message();
  auto file = t::SafetensorsFile::open(model.string());
  EXPECT_TRUE(file) << file.error().message();
  // The EXPECTs above do not stop the function, and ASSERT cannot be used in one that returns a
  // value. The empty result is caught by the caller's check for 40 logits.
  if (!torch || !file) return {};
  const ModelShape shape = tiny_shape(ModelArch::Llama);
  t::DecoderShape d;
  d.vocab_size = static_cast<std::int64_t>(shape.vocab_size);
  d.hidden_size = static_cast<std::int64_t>(shape.hidden_size);
  d.intermediate_size = static_cast<std::int64_t>(shape.intermediate_size);
  d.layers = static_cast<std::int64_t>(shape.num_hidden_layers);
  d.heads = static_cast<std::int64_t>(shape.num_attention_heads);
  d.kv_heads = static_cast<std::int64_t>(shape.num_key_value_heads);
  // 32 / 4 = 8 with the configuration's numbers.
  d.head_dim = d.hidden_size / d.heads;
  d.rms_norm_eps = shape.rms_norm_eps;
  d.rope_theta = shape.rope_theta;
  // The output weights are then the embeddings. The file has no lm_head.weight, so a request for
  // it would end in the callback's "no tensor" error.
  d.tied_embeddings = true;
  auto decoder = (*torch)->build_decoder(
      d, [&](const std::string& name) -> std::expected<t::FetchedWeight, t::TensorError> {
        const t::SafetensorsEntry* entry = file->find(name);
        if (entry == nullptr) return std::unexpected(t::TensorError::format("no tensor " + name));
        auto values = file->floats(*entry);
        if (!values) return std::unexpected(values.error());
        return t::FetchedWeight{t::HostTensor{entry->shape, std::move(*values)}, {}};
      });
  EXPECT_TRUE(decoder) << decoder.error().message();
  if (!decoder) return {};
  // Position 0 means that nothing came before these tokens. Only the logits of the last position
  // come back, one per vocabulary entry.
  auto out = (*decoder)->forward_last_logits(tokens, 0);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::vector<float>{};
}

// A set, so that two files compare equal whatever order their tensors are stored in.
std::set<std::string> names_in(const t::SafetensorsFile& file) {
  std::set<std::string> names;
  for (const auto& e : file.tensors()) names.insert(e.name);
  return names;
}

TEST(FullFineTuneRun, TwentyStepsLearnAndTheSavedModelGivesTheTrainedLogitsInInference) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.path() / "out";
  RunState r;
  run(r, out.string(), 20, 10, MixedPrecision::None);
  ASSERT_TRUE(r.outcome) << r.outcome.error().message();

  Strings expected{"started 20"};
  for (int s = 0; s < 20; ++s) {
    expected.push_back("step " + std::to_string(s));
    // Steps are reported from 0, while checkpoints are named by the steps done: after "step 9" ten
    // are done, hence "checkpoint 10" in step_10.
    if (s == 9) expected.push_back("checkpoint 10 " + (out / "step_10").string());
  }
  // The checkpoint due at step 20 coincides with the end of the run and is still reported, before
  // the finish.
  expected.push_back("checkpoint 20 " + (out / "step_20").string());
  expected.push_back("finished 20 " + out.string());
  EXPECT_EQ(r.sink->lines, expected);
  ASSERT_EQ(r.sink->losses.size(), 20u);
  // Exact equality: the final loss is the last step's own, not an average over the run.
  EXPECT_EQ(r.sink->final_loss, r.sink->losses.back());
  RecordProperty("first_loss", std::to_string(r.sink->losses.front()));
  RecordProperty("last_loss", std::to_string(r.sink->losses.back()));
  // As a scale, guessing evenly among 40 tokens costs ln 40 ≈ 3.69; from such a start the last
  // loss would have to be below about 2.21.
  EXPECT_LT(r.sink->losses.back(), 0.6f * r.sink->losses.front())
      << "first " << r.sink->losses.front() << ", last " << r.sink->losses.back();

  // Every weight of the model under its name, and no output head: the embeddings are tied.
  std::set<std::string> weight_names;
  for (const auto& [name, w] : tied_weights()) weight_names.insert(name);
  auto model = t::SafetensorsFile::open((out / "model.safetensors").string());
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(names_in(*model), weight_names);
  EXPECT_EQ(model->find("lm_head.weight"), nullptr);
  EXPECT_TRUE(model->metadata().empty());
  for (const auto& e : model->tensors()) EXPECT_EQ(e.dtype, t::Dtype::F32) << e.name;
  EXPECT_FALSE(fs::exists(out / "config.json"));

  // The inference decoder over the written file computes the trained model, which is no longer
  // the base model.
  const SftBatch& rows = r.rows.rows();
  // Values are stored row after row, so the first 12 of the 96 are row 0.
  const std::vector<std::uint32_t> first(rows.input_ids.values.begin(),
                                         rows.input_ids.values.begin() + 12);
  auto trained = r.trainer->model->logits(first, 1, 12);
  ASSERT_TRUE(trained) << trained.error().message();
  // One row of 12 positions gives 12 × 40 = 480 values, and the last 40 belong to the final
  // position, the only one the decoder returns.
  const std::vector<float> last(trained->values.end() - 40, trained->values.end());
  const std::vector<float> inferred =
      inference_last_logits(out / "model.safetensors", {first.begin(), first.end()});
  ASSERT_EQ(inferred.size(), 40u);
  // A tolerance rather than equality, because two different implementations of the forward pass
  // are compared.
  for (std::size_t j = 0; j < 40; ++j) EXPECT_NEAR(inferred[j], last[j], 1e-4) << j;
  fs::create_directories(tmp.path() / "base");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the decoder opens it.
  std::ofstream(tmp.path() / "base" / "model.safetensors", std::ios::binary)
      << model_file(tied_weights());
  const std::vector<float> base = inference_last_logits(tmp.path() / "base" / "model.safetensors",
                                                        {first.begin(), first.end()});
  ASSERT_EQ(base.size(), 40u);
  float moved = 0;
  for (std::size_t j = 0; j < 40; ++j) moved = std::max(moved, std::abs(base[j] - last[j]));
  // The largest change must be over a hundred times the tolerance above. Without this, a run that
  // trained nothing would also pass the comparison.
  EXPECT_GT(moved, 1e-2f);

  // The last checkpoint holds every weight as the model file does, and the configuration with
  // the LoRA settings full fine-tuning records.
  auto varmap = t::SafetensorsFile::open((out / "step_20" / "varmap.safetensors").string());
  ASSERT_TRUE(varmap) << varmap.error().message();
  EXPECT_EQ(names_in(*varmap), weight_names);
  for (const auto& e : varmap->tensors()) {
    const auto bytes = varmap->bytes(e);
    const auto written = model->bytes(*model->find(e.name));
    // Byte for byte, since no update runs between the checkpoint at step 20 and the writing of the
    // model.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), written.begin(), written.end())) << e.name;
  }
  std::ifstream meta_in(out / "step_20" / "metadata.json");
  const nlohmann::json meta = nlohmann::json::parse(meta_in);
  EXPECT_EQ(meta["global_step"], 20);
  EXPECT_EQ(meta["config"]["lora"],
            nlohmann::json::parse(R"({"rank":1,"alpha":1.0,"dropout":0.0,"target_modules":[]})"));
  EXPECT_EQ(meta["var_names"].size(), weight_names.size());
  // The later checkpoint does not remove the earlier one.
  EXPECT_TRUE(fs::exists(out / "step_10" / "varmap.safetensors"));
}

// With bf16 mixed precision the weights train and are written in bf16; one step still ends
// with the model and the final report.
TEST(FullFineTuneRun, OneBf16StepWritesTheModelInBf16) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.file("out");
  RunState r;
  // No save interval is given, so no checkpoint is expected, not even at the last step.
  run(r, out.string(), 1, std::nullopt, MixedPrecision::Bf16);
  ASSERT_TRUE(r.outcome) << r.outcome.error().message();
  EXPECT_EQ(r.sink->lines, (Strings{"started 1", "step 0", "finished 1 " + out.string()}));
  EXPECT_EQ(r.trainer->model->dtype(), TrainDtype::BF16);
  auto model = t::SafetensorsFile::open((out / "model.safetensors").string());
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->tensors().size(), tied_weights().size());
  for (const auto& e : model->tensors()) EXPECT_EQ(e.dtype, t::Dtype::BF16) << e.name;
  // Looks at the directory itself, so a checkpoint written without a report would be found too.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("step_")) << entry.path();
  }
}

// A run keeps the model it is given, and a progress sink that fails ends it as cancelled:
// the checkpoints written stay, and no model is written.
TEST(FullFineTuneRun, ALoadedModelIsKeptAndAFailingSinkCancelsBeforeTheModelIsWritten) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.file("out");
  RunState r;
  // Steps count from 0, so this is the third step; the checkpoint after two steps has been written
  // by then.
  r.sink->fail_at_step = 2;
  run(r, out.string(), 10, 2, MixedPrecision::None, /*load_first=*/true);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind(), TrainError::Kind::Cancelled);
  EXPECT_EQ(r.sink->lines, (Strings{"started 10", "step 0", "step 1",
                                    "checkpoint 2 " + (out / "step_2").string(), "step 2"}));
  const Strings fetched = r.hub.fetched();
  // The one fetch belongs to the load before the run; a second would mean that the run had
  // replaced the model it was given.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "tiny/llama@main:config.json"), 1);
  EXPECT_TRUE(fs::exists(out / "step_2" / "varmap.safetensors"));
  EXPECT_FALSE(fs::exists(out / "model.safetensors"));
  // Three, although the report of step 2 failed: the step was done and counted before it was
  // reported.
  EXPECT_EQ(r.trainer->global_step, 3u);
}

#endif

}  // namespace
}  // namespace full_finetune_run_test
