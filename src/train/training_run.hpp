#pragma once
// A training run from a validated configuration to its result, one per method: the training
// library opened (the first time maps libtorch, so on the blocking pool) with a new variable
// store, the trainer made for the method with the caller's progress sink, its model or models
// loaded, then one batch of the dataset per step with a report each and the checkpoints
// `save_steps` asks for, and at the end the adapter (full fine-tuning: the tuned weights)
// written. Batches, steps and files go to the blocking pool, so a run never holds a worker
// thread through a step. This build trains on the CPU.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "runtime/asio_fwd.hpp"
#include "train/full_finetune_config.hpp"
#include "train/fwd.hpp"
#include "train/preference_config.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

struct TrainingResult {
  //! The output directory (for a full fine-tuning, where the weights went).
  std::string output_dir;
  //! The last step's loss (0 when no step ran).
  float final_loss = 0;
  //! The trainer's step count at the end.
  std::uint64_t steps = 0;
};

using TrainingOutcome = runtime::Awaitable<std::expected<TrainingResult, TrainError>>;

TrainingOutcome run_lora_training(TrainConfig config, std::shared_ptr<const JsonlDataset> dataset,
                                  std::shared_ptr<ProgressSink> sink);
TrainingOutcome run_dpo_training(DpoConfig config,
                                 std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                 std::shared_ptr<ProgressSink> sink);
TrainingOutcome run_kto_training(KtoConfig config,
                                 std::shared_ptr<const RatedJsonlDataset> dataset,
                                 std::shared_ptr<ProgressSink> sink);
TrainingOutcome run_orpo_training(OrpoConfig config,
                                  std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                  std::shared_ptr<ProgressSink> sink);
TrainingOutcome run_simpo_training(SimpoConfig config,
                                   std::shared_ptr<const PreferenceJsonlDataset> dataset,
                                   std::shared_ptr<ProgressSink> sink);
//! The trainer's own loop, which loads, steps, checkpoints and writes model.safetensors.
TrainingOutcome run_full_finetune_training(FullFineTuneConfig config,
                                           std::shared_ptr<const JsonlDataset> dataset,
                                           std::shared_ptr<ProgressSink> sink);

}  // namespace vornek::train
