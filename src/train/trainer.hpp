#pragma once
// Trainer: the state of one fine-tuning run, shared by every training method. The caller (the
// training task) owns it for the run and is its only driver; every operation but
// report_progress takes it exclusively.
//
// The tensors behind it (the variables, the model, the optimizer's moments) live in the
// libtorch library (tensor/torch_api.hpp); the trainer holds them through its interfaces.
// Gradients are collected where libtorch keeps them, in the variables themselves: each backward
// pass adds to them and each optimizer update clears them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/fwd.hpp"
#include "runtime/asio_fwd.hpp"
#include "tensor/device.hpp"
#include "tensor/torch_api.hpp"
#include "train/full_finetune_config.hpp"
#include "train/fwd.hpp"
#include "train/lr_schedule.hpp"
#include "train/preference_config.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"
#include "train/train_progress.hpp"

namespace vornek::train {

struct Trainer {
  TrainConfig config;
  //! The model under training; none until a loader sets it.
  std::shared_ptr<TrainableModel> model;
  //! AdamW over the store's trainable variables: over its LoRA factors as they were when the
  //! trainer was made (none, for a new store), rebuilt by the loaders over what they created.
  std::unique_ptr<tensor::TorchOptimizer> optimizer;
  //! The variable store, shared with the model's layers and the file writers.
  std::shared_ptr<tensor::TorchVarStore> varmap;
  LrSchedule schedule;
  //! Told of each step; none until the caller sets it.
  std::shared_ptr<ProgressSink> progress;
  //! Step calls so far; the step number the next batch is chosen by.
  std::uint64_t global_step = 0;
  //! `max_steps`.
  std::uint64_t total_steps = 0;
  //! Step calls since the last optimizer update.
  std::uint64_t accum_count = 0;
  tensor::Device device;
  //! Present on a trainer of Trainer::new_full_finetune only (a full-FT trainer).
  std::optional<FullFineTuneSettings> full_finetune;

  // ---- preference training (train/preference_trainer.cpp, preference_loading.cpp) ----
  //! The method's settings: each present only on a trainer its constructor built.
  std::optional<DpoSettings> dpo;
  std::optional<KtoSettings> kto;
  std::optional<OrpoSettings> orpo;
  std::optional<SimpoSettings> simpo;
  //! DPO's and KTO's reference model; none until their loader sets it.
  std::shared_ptr<FrozenModel> reference_model;

  //! Trainer::create from `config.core` (its checks and errors), with `progress` and the
  //! method's settings set.
  static std::expected<Trainer, TrainError> new_dpo(DpoConfig config,
                                                    std::shared_ptr<tensor::TorchVarStore> varmap,
                                                    tensor::Device device,
                                                    std::shared_ptr<ProgressSink> progress);
  static std::expected<Trainer, TrainError> new_kto(KtoConfig config,
                                                    std::shared_ptr<tensor::TorchVarStore> varmap,
                                                    tensor::Device device,
                                                    std::shared_ptr<ProgressSink> progress);
  static std::expected<Trainer, TrainError> new_orpo(OrpoConfig config,
                                                     std::shared_ptr<tensor::TorchVarStore> varmap,
                                                     tensor::Device device,
                                                     std::shared_ptr<ProgressSink> progress);
  static std::expected<Trainer, TrainError> new_simpo(SimpoConfig config,
                                                      std::shared_ptr<tensor::TorchVarStore> varmap,
                                                      tensor::Device device,
                                                      std::shared_ptr<ProgressSink> progress);

  //! load_base_model, then (DPO, KTO) the reference model: the reference repository (the base
  //! one unless set) at its revision (unless set, "main" for a repository of its own and the
  //! base model's revision for the base one), without adapters, over a store of its own. A
  //! failure after the policy loaded leaves the policy and no reference model.
  runtime::Awaitable<std::expected<void, TrainError>> load_models_dpo();
  runtime::Awaitable<std::expected<void, TrainError>> load_models_kto();
  runtime::Awaitable<std::expected<void, TrainError>> load_models_orpo();
  runtime::Awaitable<std::expected<void, TrainError>> load_models_simpo();

  //! One preference step on one micro-batch: its loss, after the update of Trainer::step.
  std::expected<float, TrainError> step_dpo(const PreferenceBatch& batch);
  std::expected<float, TrainError> step_kto(const RatedBatch& batch);
  std::expected<float, TrainError> step_orpo(const PreferenceBatch& batch);
  std::expected<float, TrainError> step_simpo(const PreferenceBatch& batch);
  // ---- end of preference training ----

  //! Checks the configuration ("lora.rank must be > 0", then "max_steps must be > 0", both
  //! InvalidConfig) and builds the trainer: AdamW over the LoRA variables already in `varmap`
  //! (a failure is `optimizer_error`), the schedule of `config.scheduler`, no model and no sink.
  static std::expected<Trainer, TrainError> create(TrainConfig config,
                                                   std::shared_ptr<tensor::TorchVarStore> varmap,
                                                   tensor::Device device);

  //! Hands `event` to the sink: success without one; any failure of the sink becomes Cancelled.
  std::expected<void, TrainError> report_progress(TrainProgress event) const;

  //! Fetches and builds the base model of `config.base_model_repo` at its revision with its
  //! LoRA layers, sets `model` and rebuilds `optimizer` (base-model loading).
  runtime::Awaitable<std::expected<void, TrainError>> load_base_model();

  //! One supervised step on one micro-batch: the batch's loss (the supervised step). Runs
  //! without waiting; the caller runs it on the blocking pool.
  std::expected<float, TrainError> step(const SftBatch& batch);

  //! Writes the LoRA factors of `varmap` as a PEFT adapter into `output_dir` (adapter export).
  static std::expected<void, TrainError> save_adapter(const tensor::TorchVarStore& varmap,
                                                      const std::string& output_dir,
                                                      const LoraConfig& lora,
                                                      const std::string& base_model_repo);

  //! Writes the directory "step_{global_step}" under `output_dir` (training checkpoints).
  static std::expected<void, TrainError> save_checkpoint(const std::string& output_dir,
                                                         std::uint64_t global_step,
                                                         const tensor::TorchVarStore& varmap,
                                                         const TrainConfig& config);

  // ---- Full fine-tuning (train/full_finetune.cpp, train/full_model_writer.cpp): every weight
  // of the base model a variable of `varmap`, trained by the supervised step. ----

  //! Refuses gradient checkpointing (Unsupported) before any other check, then builds the
  //! trainer of `config.core` with the LoRA settings of full_finetune_train_config (create's
  //! errors) and sets `progress` and `full_finetune`.
  static std::expected<Trainer, TrainError> new_full_finetune(
      FullFineTuneConfig config, std::shared_ptr<tensor::TorchVarStore> varmap,
      tensor::Device device, std::shared_ptr<ProgressSink> progress);

  //! Fetches the base model as load_base_model does and builds it with every weight a variable
  //! of `varmap` under its Hugging Face name; refuses more than 1,000,000,000 parameters (the
  //! model then stays set, the optimizer as it was), then makes AdamW over every variable.
  runtime::Awaitable<std::expected<void, TrainError>> load_models_full_finetune();

  //! Trainer::step on a full-FT trainer; its gradient clipping covers every variable.
  std::expected<float, TrainError> step_full_finetune(const SftBatch& batch);

  //! The whole run: loads the model unless one is set, steps to `total_steps` with progress
  //! reports and a checkpoint every `save_steps`, then writes the model into `output_dir`.
  runtime::Awaitable<std::expected<void, TrainError>> run_full_finetune(
      const TrainingDataset<SftBatch>& dataset);

  //! Writes every variable of `varmap` as output_dir/model.safetensors, and `model_config` (none:
  //! no file) as config.json; answers `output_dir` (train/full_model_writer.hpp).
  static std::expected<std::string, TrainError> save_full_model(
      const tensor::TorchVarStore& varmap, const std::string& output_dir,
      const codec::JsonValue* model_config);

 private:
  Trainer(TrainConfig config, std::shared_ptr<tensor::TorchVarStore> varmap, tensor::Device device,
          std::unique_ptr<tensor::TorchOptimizer> optimizer);
};

//! The names of the LoRA factors in `varmap`, sorted: every variable whose name ends in
//! ".lora_A.weight" or ".lora_B.weight".
std::vector<std::string> lora_variable_names(const tensor::TorchVarStore& varmap);

}  // namespace vornek::train
