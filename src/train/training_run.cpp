// The loop of the adapter methods, over one interface that each method fills in.

#include "train/training_run.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "runtime/blocking.hpp"
#include "tensor/device.hpp"
#include "train/batch.hpp"
#include "train/dataset.hpp"
#include "train/step_checkpoint.hpp"
#include "train/train_progress.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::train {

namespace {

using TrainerOutcome = std::expected<void, TrainError>;

// The device and a new variable store of the training library.
struct TrainingPlace {
  // Handed on with the store to the trainer's constructor, so both come from the same opening.
  tensor::Device device;
  std::shared_ptr<tensor::TorchVarStore> varmap;
};

// Yields a place only if the library opened; otherwise the tensor error is wrapped as a
// TrainError, so callers deal with one error type.
runtime::Awaitable<std::expected<TrainingPlace, TrainError>> open_training_place() {
  auto opening = runtime::run_blocking([] { return train_torch_api(); });
  std::expected<TrainTorchApi*, tensor::TensorError> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(TrainError::tensor(api.error()));
  // The one device this build trains on.
  co_return TrainingPlace{tensor::Device::cpu(), (*api)->new_var_map()};
}

// What the LoRA methods differ in: how the trainer is made, which models it loads and which
// step it takes on which batch.
struct LoraTraining {
  using Config = TrainConfig;
  using Batch = SftBatch;
  // The config and the store are moved into the trainer, so the caller's place is used up whether
  // or not creation succeeds.
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<ProgressSink> sink) {
    auto trainer = Trainer::create(std::move(config), std::move(place.varmap), place.device);
    // create() takes no sink, so it is set here, before train_adapter sends its first report. A
    // failed creation is returned unchanged and the sink is dropped.
    if (trainer) trainer->progress = std::move(sink);
    return trainer;
  }
  // The load works on the caller's trainer by reference, so the trainer has to stay alive until
  // the awaitable has finished; train_adapter's own share sees to that.
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) {
    return trainer.load_base_model();
  }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return trainer.step(batch);
  }
};

// A preference method: the trainer's constructor, loader and step of that method.
template <class C, class B, auto New, auto Load, auto Step>
struct PreferenceTraining {
  using Config = C;
  using Batch = B;
  // New is called as a plain function and takes the sink directly, so nothing has to be set on the
  // trainer afterwards as for LoRA.
  static std::expected<Trainer, TrainError> make(Config config, TrainingPlace place,
                                                 std::shared_ptr<ProgressSink> sink) {
    return New(std::move(config), std::move(place.varmap), place.device, std::move(sink));
  }
  // Load and Step are member pointers given as template arguments, so each method's calls are
  // fixed at compile time and need no virtual interface.
  static runtime::Awaitable<TrainerOutcome> load(Trainer& trainer) { return (trainer.*Load)(); }
  static std::expected<float, TrainError> step(Trainer& trainer, const Batch& batch) {
    return (trainer.*Step)(batch);
  }
};

using DpoTraining = PreferenceTraining<DpoConfig, PreferenceBatch, &Trainer::new_dpo,
                                       &Trainer::load_models_dpo, &Trainer::step_dpo>;
using KtoTraining = PreferenceTraining<KtoConfig, RatedBatch, &Trainer::new_kto,
                                       &Trainer::load_models_kto, &Trainer::step_kto>;
using OrpoTraining = PreferenceTraining<OrpoConfig, PreferenceBatch, &Trainer::new_orpo,
                                        &Trainer::load_models_orpo, &Trainer::step_orpo>;
using SimpoTraining = PreferenceTraining<SimpoConfig, PreferenceBatch, &Trainer::new_simpo,
                                         &Trainer::load_models_simpo, &Trainer::step_simpo>;

// Load, then one batch per step with its report and checkpoint, then the adapter. The trainer
// is shared with each step on the blocking pool, which never borrows from this frame.
template <class Method, class Record>
runtime::Awaitable<std::expected<TrainingResult, TrainError>> train_adapter(
    std::shared_ptr<Trainer> trainer, std::shared_ptr<const Record> dataset) {
  auto loading = Method::load(*trainer);
  TrainerOutcome loaded = co_await std::move(loading);
  // A failed load ends the run before ProgressStarted, so the caller learns of it from the result
  // alone.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A report that fails ends the run with its error, here and at the two later reports.
  if (auto sent = trainer->report_progress(ProgressStarted{trainer->total_steps}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  // Stays 0 when the loop body never runs, for example with total_steps at 0.
  float last_loss = 0;
  // The loop does not advance global_step itself; it relies on the trainer calls in its body to do
  // so, and would not end otherwise. From 0 with total_steps 3, the bodies run for steps 0, 1 and
  // 2.
  while (trainer->global_step < trainer->total_steps) {
    // Copied before the step runs, because the trainer's count moves on. Batch, report and
    // learning rate must all use the same index: for step 4 they are batch 4, report 4 and lr(4).
    const std::uint64_t step = trainer->global_step;
    // The batch size is read here and captured by value, so this task touches the dataset alone
    // and not the trainer.
    auto batching = runtime::run_blocking(
        [dataset, size = trainer->config.batch_size, step] { return dataset->batch(size, step); });
    std::expected<typename Method::Batch, TrainError> batch = co_await std::move(batching);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    // The closure owns the batch and a share of the trainer. Each task is awaited before the next
    // is started, so the trainer is used by one thread at a time and needs no lock.
    auto stepping = runtime::run_blocking([trainer, batch = std::move(*batch)] {
      // The clock starts inside the task, so time spent waiting for a pool thread does not count
      // towards the step.
      const auto start = std::chrono::steady_clock::now();
      std::expected<float, TrainError> loss = Method::step(*trainer, batch);
      return std::pair{std::move(loss), elapsed_since(start)};
    });
    auto [loss, elapsed] = co_await std::move(stepping);
    if (!loss) co_return std::unexpected(std::move(loss.error()));
    last_loss = *loss;
    // Sent before the checkpoint test, so when this report fails, no checkpoint is written for the
    // step.
    if (auto sent = trainer->report_progress(
            ProgressStepCompleted{*loss, step, trainer->schedule.lr(step), elapsed});
        !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    // Tested after the step, on the trainer's updated state; a trip to the blocking pool is made
    // only when a checkpoint is due. A failed save ends the run before the adapter is written.
    if (checkpoint_due(*trainer)) {
      auto saving = runtime::run_blocking([trainer] { return save_due_checkpoint(*trainer); });
      TrainerOutcome saved = co_await std::move(saving);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
  }
  // A reference into the trainer, valid to the end because this frame keeps its share.
  const TrainConfig& config = trainer->config;
  // Reached after the last step, and also when no step was needed, so such a run still writes an
  // adapter.
  auto exporting = runtime::run_blocking([trainer] {
    return Trainer::save_adapter(*trainer->varmap, trainer->config.output_dir, trainer->config.lora,
                                 trainer->config.base_model_repo);
  });
  TrainerOutcome exported = co_await std::move(exporting);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  // Comes after the export, so the output directory is filled when the sink hears of the end. If
  // this report fails, the run returns an error although the adapter is already on disk.
  if (auto sent = trainer->report_progress(
          ProgressFinished{last_loss, trainer->global_step, config.output_dir});
      !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return TrainingResult{config.output_dir, last_loss, trainer->global_step};
}

// Forwards every event to the run's own sink, if any, and keeps the final loss, which the
// full fine-tuning loop reports but does not hand back.
class FinalLossSink final : public ProgressSink {
 public:
  // The inner sink may be null; on_progress tests for it.
  explicit FinalLossSink(std::shared_ptr<ProgressSink> inner) : inner_(std::move(inner)) {}

  std::expected<void, TrainError> on_progress(TrainProgress event) override {
    // The loss is read before the event is moved on to the inner sink. Other events leave it as it
    // was.
    if (const auto* finished = std::get_if<ProgressFinished>(&event))
      final_loss_ = finished->final_loss;
    // Having no sink counts as success; an error here could stop the training.
    if (!inner_) return {};
    return inner_->on_progress(std::move(event));
  }

  // Meant to be read once the loop has ended: before a ProgressFinished event it gives 0.
  float final_loss() const { return final_loss_; }

 private:
  std::shared_ptr<ProgressSink> inner_;
  float final_loss_ = 0;
};

// Places, makes and trains: the whole run of an adapter method.
template <class Method, class Record>
TrainingOutcome run_adapter_training(typename Method::Config config,
                                     std::shared_ptr<const Record> dataset,
                                     std::shared_ptr<ProgressSink> sink) {
  // The parameters are taken by value and so live in this coroutine's frame while the place is
  // being opened.
  auto placing = open_training_place();
  std::expected<TrainingPlace, TrainError> place = co_await std::move(placing);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto made = Method::make(std::move(config), std::move(*place), std::move(sink));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Moved to the heap so that the blocking tasks of train_adapter can hold shares of it.
  auto trainer = std::make_shared<Trainer>(std::move(*made));
  auto training = train_adapter<Method>(trainer, std::move(dataset));
  co_return co_await std::move(training);
}

}  // namespace

// Not a coroutine itself: the arguments move straight into the frame of run_adapter_training, so
// the returned awaitable refers to nothing in this call. Record is deduced from the dataset
// pointer, while the method is named.
TrainingOutcome run_lora_training(TrainConfig config, std::shared_ptr<const JsonlDataset> dataset,
                                  std::shared_ptr<ProgressSink> sink) {
  return run_adapter_training<LoraTraining>(std::move(config), std::move(dataset),
                                            std::move(sink));
}

TrainingOutcome run_dpo_training(DpoConfig config,
                                 std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                 std::shared_ptr<ProgressSink> sink) {
  return run_adapter_training<DpoTraining>(std::move(config), std::move(dataset),
                                           std::move(sink));
}

// Rated records take the place of preference pairs here; the dataset's batch() has to yield what
// KtoTraining::Batch can hold.
TrainingOutcome run_kto_training(KtoConfig config,
                                 std::shared_ptr<const RatedJsonlDataset> dataset,
                                 std::shared_ptr<ProgressSink> sink) {
  return run_adapter_training<KtoTraining>(std::move(config), std::move(dataset),
                                           std::move(sink));
}

TrainingOutcome run_orpo_training(OrpoConfig config,
                                  std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                  std::shared_ptr<ProgressSink> sink) {
  return run_adapter_training<OrpoTraining>(std::move(config), std::move(dataset),
                                            std::move(sink));
}

TrainingOutcome run_simpo_training(SimpoConfig config,
                                   std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                   std::shared_ptr<ProgressSink> sink) {
  return run_adapter_training<SimpoTraining>(std::move(config), std::move(dataset),
                                             std::move(sink));
}

// Bypasses train_adapter because the trainer runs its own loop here, and wraps the caller's sink
// to catch the loss that loop only reports.
TrainingOutcome run_full_finetune_training(FullFineTuneConfig config,
                                           std::shared_ptr<const JsonlDataset> dataset,
                                           std::shared_ptr<ProgressSink> inner) {
  auto placing = open_training_place();
  std::expected<TrainingPlace, TrainError> place = co_await std::move(placing);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // Kept here as well as in the trainer, so that the loss can be read after the loop.
  auto sink = std::make_shared<FinalLossSink>(std::move(inner));
  auto made =
      Trainer::new_full_finetune(std::move(config), std::move(place->varmap), place->device, sink);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto trainer = std::make_shared<Trainer>(std::move(*made));
  // The dataset is passed by reference; the shared pointer in this frame keeps it alive until the
  // loop has been awaited.
  auto running = trainer->run_full_finetune(*dataset);
  TrainerOutcome ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return TrainingResult{trainer->config.output_dir, sink->final_loss(), trainer->global_step};
}

}  // namespace vornek::train
