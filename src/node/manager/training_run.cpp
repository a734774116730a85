#include "node/manager/training_run.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "llm/llm_error.hpp"
#include "manager/training_device.hpp"
#include "runtime/blocking.hpp"
#include "tensor/device.hpp"
#include "train/batch.hpp"
#include "train/dataset.hpp"
#include "train/train_error.hpp"
#include "train/train_progress.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {

namespace {

using napi::Result;
using train::Trainer;
using train::TrainError;
using TrainerOutcome = std::expected<void, TrainError>;

napi::Error training_run_failure(TrainError error) {
  return napi::Error(napi::Status::GenericFailure,
                     train::train_error_to_llm_error(std::move(error)).message());
}

train::StepElapsed training_step_elapsed(std::chrono::steady_clock::time_point start) {
  const auto span = std::max(std::chrono::steady_clock::now() - start,
                             std::chrono::steady_clock::duration::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

std::shared_ptr<train::ProgressSink> training_sink_of(const OptionalProgress& progress) {
  return progress ? training_progress_sink(*progress) : nullptr;
}

// The device and a new variable store of the training library. Opening the library the first
// time maps libtorch, so it happens on the blocking pool.
struct TrainingPlace {
  tensor::Device device;
  std::shared_ptr<tensor::TorchVarStore> varmap;
};

runtime::Awaitable<Result<TrainingPlace>> training_place_of(const train::TrainConfig& config) {
  auto device = training_device_of(config);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto opening = runtime::run_blocking([] { return train::train_torch_api(); });
  std::expected<train::TrainTorchApi*, tensor::TensorError> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(training_run_failure(TrainError::tensor(api.error())));
  // The one device this build trains on.
  co_return TrainingPlace{tensor::Device::cpu(), (*api)->new_var_map()};
}

// What the LoRA methods differ in: how the trainer is made, which models it loads and which
// step it takes on which batch.
struct LoraTraining {
  using Config = train::TrainConfig;
  using Batch = train::SftBatch;
  static const train::TrainConfig& core(const Config& config) { return config; }
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<train::ProgressSink> sink) {
    auto trainer = Trainer::create(std::move(config), std::move(place.varmap), place.device);
    if (trainer) trainer->progress = std::move(sink);
    return trainer;
  }
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_base_model();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step(batch);
  }
};

struct DpoTraining {
  using Config = train::DpoConfig;
  using Batch = train::PreferenceBatch;
  static const train::TrainConfig& core(const Config& config) { return config.core; }
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<train::ProgressSink> sink) {
    return Trainer::new_dpo(std::move(config), std::move(place.varmap), place.device,
                            std::move(sink));
  }
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_models_dpo();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step_dpo(batch);
  }
};

struct KtoTraining {
  using Config = train::KtoConfig;
  using Batch = train::RatedBatch;
  static const train::TrainConfig& core(const Config& config) { return config.core; }
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<train::ProgressSink> sink) {
    return Trainer::new_kto(std::move(config), std::move(place.varmap), place.device,
                            std::move(sink));
  }
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_models_kto();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step_kto(batch);
  }
};

struct OrpoTraining {
  using Config = train::OrpoConfig;
  using Batch = train::PreferenceBatch;
  static const train::TrainConfig& core(const Config& config) { return config.core; }
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<train::ProgressSink> sink) {
    return Trainer::new_orpo(std::move(config), std::move(place.varmap), place.device,
                             std::move(sink));
  }
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_models_orpo();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step_orpo(batch);
  }
};

struct SimpoTraining {
  using Config = train::SimpoConfig;
  using Batch = train::PreferenceBatch;
  static const train::TrainConfig& core(const Config& config) { return config.core; }
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<train::ProgressSink> sink) {
    return Trainer::new_simpo(std::move(config), std::move(place.varmap), place.device,
                              std::move(sink));
  }
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_models_simpo();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step_simpo(batch);
  }
};

// The checkpoint of the step just taken, when `save_steps` asks for one, reported once written.
runtime::Awaitable<TrainerOutcome> checkpoint_when_due(std::shared_ptr<Trainer> trainer) {
  const std::optional<std::uint64_t> every = trainer->config.save_steps;
  if (!every || *every == 0 || trainer->global_step % *every != 0) co_return TrainerOutcome{};
  auto saving = runtime::run_blocking([trainer] {
    return Trainer::save_checkpoint(trainer->config.output_dir, trainer->global_step,
                                    *trainer->varmap, trainer->config);
  });
  TrainerOutcome saved = co_await std::move(saving);
  if (!saved) co_return saved;
  const std::string path = (std::filesystem::path(trainer->config.output_dir) /
                            ("step_" + std::to_string(trainer->global_step)))
                               .string();
  co_return trainer->report_progress(train::ProgressCheckpointSaved{trainer->global_step, path});
}

// Load, then one batch per step with its report and checkpoint, then the adapter. The trainer
// is shared with each piece of blocking work, which never borrows from this frame.
template <class Method, class Record>
runtime::Awaitable<std::expected<JsTrainResult, TrainError>> train_adapter(
    std::shared_ptr<Trainer> trainer, std::shared_ptr<const Record> dataset) {
  auto loading = Method::load(*trainer);
  TrainerOutcome loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto sent = trainer->report_progress(train::ProgressStarted{trainer->total_steps}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  float last_loss = 0;
  while (trainer->global_step < trainer->total_steps) {
    const std::uint64_t step = trainer->global_step;
    auto batching = runtime::run_blocking(
        [dataset, size = trainer->config.batch_size, step] { return dataset->batch(size, step); });
    std::expected<typename Method::Batch, TrainError> batch = co_await std::move(batching);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    auto stepping = runtime::run_blocking([trainer, batch = std::move(*batch)] {
      const auto start = std::chrono::steady_clock::now();
      std::expected<float, TrainError> loss = Method::step(*trainer, batch);
      return std::pair{std::move(loss), training_step_elapsed(start)};
    });
    auto [loss, elapsed] = co_await std::move(stepping);
    if (!loss) co_return std::unexpected(std::move(loss.error()));
    last_loss = *loss;
    if (auto sent = trainer->report_progress(
            train::ProgressStepCompleted{*loss, step, trainer->schedule.lr(step), elapsed});
        !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    auto checkpointing = checkpoint_when_due(trainer);
    TrainerOutcome checkpointed = co_await std::move(checkpointing);
    if (!checkpointed) co_return std::unexpected(std::move(checkpointed.error()));
  }
  const train::TrainConfig& config = trainer->config;
  auto exporting = runtime::run_blocking([trainer] {
    return Trainer::save_adapter(*trainer->varmap, trainer->config.output_dir, trainer->config.lora,
                                 trainer->config.base_model_repo);
  });
  TrainerOutcome exported = co_await std::move(exporting);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  if (auto sent = trainer->report_progress(
          train::ProgressFinished{last_loss, trainer->global_step, config.output_dir});
      !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return JsTrainResult{config.output_dir, static_cast<double>(last_loss), trainer->global_step};
}

// The events of a run reach JavaScript before its outcome: a caller awaiting the promise has
// seen every report the run made.
runtime::Awaitable<Result<JsTrainResult>> after_reports(Result<JsTrainResult> outcome,
                                                        const OptionalProgress& progress) {
  if (progress) {
    auto draining = progress->drained();
    co_await std::move(draining);
  }
  co_return outcome;
}

// The frame of the five LoRA methods, from validation to the result.
template <class Method, class Record>
TrainRun adapter_training_body(Result<typename Method::Config> config,
                               std::shared_ptr<const Record> dataset,
                               std::shared_ptr<train::ProgressSink> sink) {
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto placing = training_place_of(Method::core(*config));
  Result<TrainingPlace> place = co_await std::move(placing);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto made = Method::make(std::move(*config), std::move(*place), std::move(sink));
  if (!made) co_return std::unexpected(training_run_failure(std::move(made.error())));
  auto trainer = std::make_shared<Trainer>(std::move(*made));
  auto training = train_adapter<Method>(trainer, std::move(dataset));
  std::expected<JsTrainResult, TrainError> trained = co_await std::move(training);
  if (!trained) co_return std::unexpected(training_run_failure(std::move(trained.error())));
  co_return std::move(*trained);
}

template <class Method, class Record>
TrainRun run_adapter_training(Result<typename Method::Config> config,
                              std::shared_ptr<const Record> dataset, OptionalProgress progress) {
  auto running = adapter_training_body<Method, Record>(std::move(config), std::move(dataset),
                                                       training_sink_of(progress));
  Result<JsTrainResult> outcome = co_await std::move(running);
  auto reporting = after_reports(std::move(outcome), progress);
  co_return co_await std::move(reporting);
}

// Forwards every event to the run's own sink, if any, and keeps the final loss, which the
// full fine-tuning loop reports but does not hand back.
class FinalLossSink final : public train::ProgressSink {
 public:
  explicit FinalLossSink(std::shared_ptr<train::ProgressSink> inner) : inner_(std::move(inner)) {}

  std::expected<void, TrainError> on_progress(train::TrainProgress event) override {
    if (const auto* finished = std::get_if<train::ProgressFinished>(&event))
      final_loss_ = finished->final_loss;
    if (!inner_) return {};
    return inner_->on_progress(std::move(event));
  }

  float final_loss() const { return final_loss_; }

 private:
  std::shared_ptr<train::ProgressSink> inner_;
  float final_loss_ = 0;
};

}  // namespace

// Each run is a coroutine of its own, so that its options are validated inside the task, when
// it starts, and not while the call is being made.
TrainRun run_train_lora(JsTrainConfig config, std::shared_ptr<const train::JsonlDataset> dataset,
                        OptionalProgress progress) {
  auto running = run_adapter_training<LoraTraining>(validate_train_config(config),
                                                    std::move(dataset), std::move(progress));
  co_return co_await std::move(running);
}

TrainRun run_train_dpo(JsDpoConfig config,
                       std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = run_adapter_training<DpoTraining>(validate_dpo_config(config), std::move(dataset),
                                                   std::move(progress));
  co_return co_await std::move(running);
}

TrainRun run_train_kto(JsKtoConfig config, std::shared_ptr<const train::RatedJsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = run_adapter_training<KtoTraining>(validate_kto_config(config), std::move(dataset),
                                                   std::move(progress));
  co_return co_await std::move(running);
}

TrainRun run_train_orpo(JsOrpoConfig config,
                        std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                        OptionalProgress progress) {
  auto running = run_adapter_training<OrpoTraining>(validate_orpo_config(config),
                                                    std::move(dataset), std::move(progress));
  co_return co_await std::move(running);
}

TrainRun run_train_simpo(JsSimpoConfig config,
                         std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                         OptionalProgress progress) {
  auto running = run_adapter_training<SimpoTraining>(validate_simpo_config(config),
                                                     std::move(dataset), std::move(progress));
  co_return co_await std::move(running);
}

namespace {

// Full fine-tuning runs the trainer's own loop, which loads, steps, checkpoints and writes
// model.safetensors as the adapter frame does.
TrainRun fine_tune_body(JsFullFineTuneConfig options,
                        std::shared_ptr<const train::JsonlDataset> dataset,
                        std::shared_ptr<train::ProgressSink> inner) {
  Result<train::FullFineTuneConfig> config = validate_full_finetune_config(options);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto placing = training_place_of(config->core);
  Result<TrainingPlace> place = co_await std::move(placing);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto sink = std::make_shared<FinalLossSink>(std::move(inner));
  auto made =
      Trainer::new_full_finetune(std::move(*config), std::move(place->varmap), place->device, sink);
  if (!made) co_return std::unexpected(training_run_failure(std::move(made.error())));
  auto trainer = std::make_shared<Trainer>(std::move(*made));
  auto running = trainer->run_full_finetune(*dataset);
  TrainerOutcome ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(training_run_failure(std::move(ran.error())));
  co_return JsTrainResult{trainer->config.output_dir, static_cast<double>(sink->final_loss()),
                          trainer->global_step};
}

}  // namespace

TrainRun run_fine_tune(JsFullFineTuneConfig config,
                       std::shared_ptr<const train::JsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = fine_tune_body(std::move(config), std::move(dataset), training_sink_of(progress));
  Result<JsTrainResult> outcome = co_await std::move(running);
  auto reporting = after_reports(std::move(outcome), progress);
  co_return co_await std::move(reporting);
}

}  // namespace vornek::node::manager_area
