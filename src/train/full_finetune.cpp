// Full fine-tuning's trainer operations: its constructor, the loader that makes every weight a
// variable of the trainer's store, the step (the supervised one) and the run that drives them,
// checkpoints included, and ends with the model written (train/full_model_writer.cpp).
#include "train/full_finetune.hpp"

#include <fmt/format.h>

#include <chrono>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "train/base_model_loading.hpp"
#include "train/dataset.hpp"
#include "train/full_finetune_limits.hpp"
#include "train/sft_step_api.hpp"
#include "train/step_checkpoint.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the loops and then takes the frame's
// class-specific operator delete for a mismatch with the ::operator new inside it; they do pair
// up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::train {

namespace {

// `operation` is printed after "Trainer::", so callers pass the public method's name even from the
// variants that take a library.
TrainError not_full_ft(std::string_view operation) {
  return TrainError::invalid_config(fmt::format(
      "Trainer::{} requires a full-FT trainer (use Trainer::new_full_finetune)", operation));
}

// A store of the training library: only such a store holds the variables' shapes.
std::expected<VarMap*, TrainError> training_store(tensor::TorchVarStore& store) {
  auto* training = dynamic_cast<VarMap*>(&store);
  if (training == nullptr) {
    return std::unexpected(TrainError::tensor(tensor::TensorError::unsupported(
        "the variable store was not made by the training library")));
  }
  return training;
}

// A library passed by the caller wins; otherwise the default one is opened, and a failure to open
// it comes back as a tensor error. The caller gets a plain pointer and does not own the library.
std::expected<TrainTorchApi*, TrainError> library_or_default(TrainTorchApi* api) {
  if (api != nullptr) return api;
  auto opened = train_torch_api();
  if (!opened) return std::unexpected(TrainError::tensor(std::move(opened.error())));
  return *opened;
}

}  // namespace

std::expected<Trainer, TrainError> Trainer::new_full_finetune(
    FullFineTuneConfig config, std::shared_ptr<tensor::TorchVarStore> varmap, tensor::Device device,
    std::shared_ptr<ProgressSink> progress) {
  // Refused before a trainer is created, so no run can start with the option silently ignored.
  if (config.gradient_checkpointing) {
    return std::unexpected(TrainError::unsupported(
        "gradient checkpointing is not implemented in the tensor library version in use; train "
        "without it or wait for a future release"));
  }
  // The LoRA settings are replaced before `create` sees the configuration, so whatever the caller
  // put there has no effect.
  auto trainer =
      create(full_finetune_train_config(std::move(config.core)), std::move(varmap), device);
  if (!trainer) return trainer;
  trainer->progress = std::move(progress);
  // Setting this is what marks the trainer as a full fine-tuning one: the load, step and run
  // operations refuse a trainer without it. The value is false because true was turned away above.
  trainer->full_finetune = FullFineTuneSettings{false};
  return trainer;
}

runtime::Awaitable<std::expected<void, TrainError>> load_models_full_finetune_from(
    Trainer& trainer, model_cache::HubRepoOpener open_repo, TrainTorchApi* api) {
  if (!trainer.full_finetune) {
    co_return std::unexpected(TrainError::invalid_config(
        "Trainer::load_models_full_finetune requires a full-FT trainer — call "
        "Trainer::new_full_finetune instead of Trainer::new"));
  }
  // Checked before the fetch, so that an unsuitable store is refused without downloading any
  // weights. The variables' shapes are read through this pointer after the build.
  auto store = training_store(*trainer.varmap);
  if (!store) co_return std::unexpected(std::move(store.error()));
  const TrainDtype dtype = training_dtype(trainer.config);
  // The callback builds the model on the trainer's own store and holds the trainer by reference,
  // so the trainer must outlive this coroutine.
  auto fetching = fetch_base_model(
      trainer.config, std::move(open_repo), api,
      [&trainer, dtype](TrainTorchApi& library, std::string_view model_type,
                        std::string_view config_text, const BaseWeightFetch& base) {
        return build_full_finetune_model(library, model_type, config_text, base, *trainer.varmap,
                                         dtype);
      });
  auto built = co_await std::move(fetching);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Reached only after a successful build; a failed fetch or build returns earlier and leaves
  // `trainer.model` as it was.
  trainer.model.reset();
  trainer.model = std::move(*built);
  // Read after the build, because it is the build that puts the weights into the store; the
  // parameter count is not known before that.
  const std::vector<VariableRecord> records = (*store)->var_records();
  if (auto fits = check_parameter_limit(records); !fits) co_return fits;
  // AdamW over every weight, moments and update count afresh; the constructor's optimizer
  // (over no variable) goes.
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const VariableRecord& r : records) names.push_back(r.name);
  const OptimConfig& o = trainer.config.optim;
  // Filled by position: learning rate, beta1, beta2, epsilon, weight decay. Swapping two of them
  // would still compile.
  const tensor::AdamWSettings settings{o.learning_rate, o.beta1, o.beta2, o.epsilon,
                                       o.weight_decay};
  auto optimizer = trainer.varmap->new_adamw(names, settings);
  if (!optimizer) co_return std::unexpected(optimizer_error(std::move(optimizer.error())));
  trainer.optimizer = std::move(*optimizer);
  co_return std::expected<void, TrainError>{};
}

std::expected<float, TrainError> step_full_finetune_with(Trainer& trainer, SftStepApi& api,
                                                         const SftBatch& batch) {
  if (!trainer.full_finetune) return std::unexpected(not_full_ft("step_full_finetune"));
  // Takes the step through the library interface it was handed, whereas
  // Trainer::step_full_finetune goes through the trainer's own `step`.
  return run_sft_step(trainer, api, batch);
}

runtime::Awaitable<std::expected<void, TrainError>> run_full_finetune_from(
    Trainer& trainer, const TrainingDataset<SftBatch>& dataset,
    model_cache::HubRepoOpener open_repo, TrainTorchApi* api) {
  if (!trainer.full_finetune) co_return std::unexpected(not_full_ft("run_full_finetune"));
  // A model that is already loaded is used as it stands, so loading first and running afterwards
  // does not fetch the weights again or reset the optimizer.
  if (!trainer.model) {
    auto loading = load_models_full_finetune_from(trainer, std::move(open_repo), api);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return loaded;
  }
  // Resolved here as well as for loading, since the loop needs the step interface even when the
  // load was skipped.
  auto library = library_or_default(api);
  if (!library) co_return std::unexpected(std::move(library.error()));
  SftStepApi& steps = (*library)->sft_step();
  // A progress report that cannot be delivered ends the run with its error, here and after each
  // step.
  if (auto sent = trainer.report_progress(ProgressStarted{trainer.total_steps}); !sent) {
    co_return sent;
  }
  float last_loss = 0;
  // Starts from the trainer's current step, so a trainer already part of the way continues from
  // there. The body does not advance `global_step` itself but relies on the calls it makes. With
  // no steps left, the model is still written and the final report carries a loss of 0.
  while (trainer.global_step < trainer.total_steps) {
    // Taken before training, so that the batch, the reported step number and the learning rate all
    // refer to the same step although `global_step` moves on meanwhile.
    const std::uint64_t step = trainer.global_step;
    auto batching = runtime::run_blocking(
        [&dataset, size = trainer.config.batch_size, step] { return dataset.batch(size, step); });
    auto batch = co_await std::move(batching);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    // Runs as a blocking job with references to locals of this coroutine, which stay alive because
    // the job is awaited before they go out of scope. The clock starts inside the job, so time
    // spent waiting for it to be scheduled is not counted.
    auto stepping = runtime::run_blocking([&trainer, &steps, &batch] {
      const auto start = std::chrono::steady_clock::now();
      auto loss = step_full_finetune_with(trainer, steps, *batch);
      return std::pair{std::move(loss), elapsed_since(start)};
    });
    auto [loss, elapsed] = co_await std::move(stepping);
    if (!loss) co_return std::unexpected(std::move(loss.error()));
    last_loss = *loss;
    if (auto sent = trainer.report_progress(
            ProgressStepCompleted{*loss, step, trainer.schedule.lr(step), elapsed});
        !sent) {
      co_return sent;
    }
    // Comes after the step's report, and is awaited before the next step so that training does not
    // change the weights while they are being saved.
    if (checkpoint_due(trainer)) {
      auto saving = runtime::run_blocking([&trainer] { return save_due_checkpoint(trainer); });
      auto saved = co_await std::move(saving);
      if (!saved) co_return saved;
    }
  }
  // The null configuration means that only model.safetensors is written, without a config.json.
  auto writing = runtime::run_blocking([&trainer] {
    return Trainer::save_full_model(*trainer.varmap, trainer.config.output_dir, nullptr);
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Sent only once the model is on disk, so a receiver can open the output directory on this
  // report.
  co_return trainer.report_progress(
      ProgressFinished{last_loss, trainer.global_step, trainer.config.output_dir});
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_models_full_finetune() {
  auto loading = load_models_full_finetune_from(*this, model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

std::expected<float, TrainError> Trainer::step_full_finetune(const SftBatch& batch) {
  // Tested before the ordinary supervised step, which would otherwise run on a trainer that is not
  // set up for full fine-tuning.
  if (!full_finetune) return std::unexpected(not_full_ft("step_full_finetune"));
  return step(batch);
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::run_full_finetune(
    const TrainingDataset<SftBatch>& dataset) {
  // The dataset is passed on by reference and must stay alive until the run has been awaited to
  // its end.
  auto running = run_full_finetune_from(*this, dataset, model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(running);
}

}  // namespace vornek::train
