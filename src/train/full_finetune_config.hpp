#pragma once
// FullFineTuneConfig: a run that trains every weight of the base model rather than adapters,
// as its caller builds it, and the settings a full fine-tuning trainer keeps.

#include "train/train_config.hpp"

namespace vornek::train {

struct FullFineTuneConfig {
  //! The run's configuration; its `lora` settings are not read.
  TrainConfig core;
  //! Refused: the models' forward passes keep every activation.
  bool gradient_checkpointing = false;
};

//! What makes a trainer a full fine-tuning one (Trainer::full_finetune).
struct FullFineTuneSettings {
  bool gradient_checkpointing = false;
};

//! `core` with the LoRA settings a full run records in its checkpoints: rank 1, alpha 1.0,
//! dropout 0.0, no target modules. They build no adapter; rank 1 passes the trainer's check.
inline TrainConfig full_finetune_train_config(TrainConfig core) {
  core.lora = LoraConfig{1, 1.0f, 0.0f, {}};
  return core;
}

}  // namespace vornek::train
