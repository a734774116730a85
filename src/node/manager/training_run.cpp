#include "node/manager/training_run.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <utility>

#include "llm/llm_error.hpp"
#include "manager/training_device.hpp"
#include "train/dataset.hpp"
#include "train/train_error.hpp"
#include "train/train_progress.hpp"
#include "train/training_run.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {

namespace {

using napi::Result;
using train::TrainError;

napi::Error training_run_failure(TrainError error) {
  return napi::Error(napi::Status::GenericFailure,
                     train::train_error_to_llm_error(std::move(error)).message());
}

std::shared_ptr<train::ProgressSink> training_sink_of(const OptionalProgress& progress) {
  return progress ? training_progress_sink(*progress) : nullptr;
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

const train::TrainConfig& core_of(const train::TrainConfig& config) {
  return config;
}
template <class Config>
const train::TrainConfig& core_of(const Config& config) {
  return config.core;
}

// Validation and the device check, then the engine's run of the method. A validation or device
// failure keeps its own text; a training failure shows the model error it maps to.
template <class Config, class Record, class Run>
TrainRun training_body(Result<Config> config, std::shared_ptr<const Record> dataset,
                       std::shared_ptr<train::ProgressSink> sink, Run run) {
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (auto device = training_device_of(core_of(*config)); !device)
    co_return std::unexpected(std::move(device.error()));
  auto running = run(std::move(*config), std::move(dataset), std::move(sink));
  std::expected<train::TrainingResult, TrainError> trained = co_await std::move(running);
  if (!trained) co_return std::unexpected(training_run_failure(std::move(trained.error())));
  co_return JsTrainResult{std::move(trained->output_dir), static_cast<double>(trained->final_loss),
                          trained->steps};
}

// The run, then every report it made delivered.
template <class Config, class Record, class Run>
TrainRun run_training(Result<Config> config, std::shared_ptr<const Record> dataset,
                      OptionalProgress progress, Run run) {
  auto training =
      training_body(std::move(config), std::move(dataset), training_sink_of(progress), run);
  Result<JsTrainResult> outcome = co_await std::move(training);
  auto reporting = after_reports(std::move(outcome), progress);
  co_return co_await std::move(reporting);
}

}  // namespace

// Each run is a coroutine of its own, so that its options are validated inside the task, when
// it starts, and not while the call is being made.
TrainRun run_train_lora(JsTrainConfig config, std::shared_ptr<const train::JsonlDataset> dataset,
                        OptionalProgress progress) {
  auto running = run_training(validate_train_config(config), std::move(dataset),
                              std::move(progress), &train::run_lora_training);
  co_return co_await std::move(running);
}

TrainRun run_train_dpo(JsDpoConfig config,
                       std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = run_training(validate_dpo_config(config), std::move(dataset), std::move(progress),
                              &train::run_dpo_training);
  co_return co_await std::move(running);
}

TrainRun run_train_kto(JsKtoConfig config, std::shared_ptr<const train::RatedJsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = run_training(validate_kto_config(config), std::move(dataset), std::move(progress),
                              &train::run_kto_training);
  co_return co_await std::move(running);
}

TrainRun run_train_orpo(JsOrpoConfig config,
                        std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                        OptionalProgress progress) {
  auto running = run_training(validate_orpo_config(config), std::move(dataset), std::move(progress),
                              &train::run_orpo_training);
  co_return co_await std::move(running);
}

TrainRun run_train_simpo(JsSimpoConfig config,
                         std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                         OptionalProgress progress) {
  auto running = run_training(validate_simpo_config(config), std::move(dataset),
                              std::move(progress), &train::run_simpo_training);
  co_return co_await std::move(running);
}

TrainRun run_fine_tune(JsFullFineTuneConfig config,
                       std::shared_ptr<const train::JsonlDataset> dataset,
                       OptionalProgress progress) {
  auto running = run_training(validate_full_finetune_config(config), std::move(dataset),
                              std::move(progress), &train::run_full_finetune_training);
  co_return co_await std::move(running);
}

}  // namespace vornek::node::manager_area
