#pragma once
// The settings of the four preference methods, and their configurations as the caller builds
// them: the shared training configuration (`core`, which the trainer keeps as `config`) beside
// the method's own settings, which the trainer keeps in its field of that method. The caller
// has converted the user's numbers to f32 and checked their ranges; the trainer stores them as
// given. The defaults are those of the JavaScript training functions.

#include <optional>
#include <string>

#include "train/train_config.hpp"

namespace vornek::train {

//! DPO: pairs against a frozen reference model.
struct DpoSettings {
  //! The reference model's Hub repository; none: the base model's.
  std::optional<std::string> reference_model_repo;
  //! The reference repository's revision; none: "main", or the base model's revision when the
  //! reference is the base repository.
  std::optional<std::string> reference_model_revision;
  //! Strength of the preference margin; > 0.
  float beta = 0.1f;
  //! In [0, 0.5]; kept for the caller, not used by the loss.
  float label_smoothing = 0.0f;
};

//! KTO: rated completions against a frozen reference model.
struct KtoSettings {
  std::optional<std::string> reference_model_repo;
  std::optional<std::string> reference_model_revision;
  float beta = 0.1f;
  //! Weights of the desirable and the undesirable rows; ≥ 0.
  float lambda_d = 1.0f;
  float lambda_u = 1.0f;
};

//! ORPO: the chosen side's supervised loss plus a weighted odds-ratio term.
struct OrpoSettings {
  //! Weight of the odds-ratio term; ≥ 0.
  float lambda = 0.1f;
};

//! SimPO: the margin of the two sides' average log-probabilities.
struct SimpoSettings {
  //! Scale of the margin; > 0.
  float beta = 2.0f;
  //! Target margin, subtracted before the scaling; ≥ 0.
  float gamma = 1.0f;
};

// Each configuration is its method's settings with `core` beside them, so that `config.beta`
// reads as the caller wrote it and the trainer keeps the settings part as they are.
struct DpoConfig : DpoSettings {
  TrainConfig core;
};

struct KtoConfig : KtoSettings {
  TrainConfig core;
};

struct OrpoConfig : OrpoSettings {
  TrainConfig core;
};

struct SimpoConfig : SimpoSettings {
  TrainConfig core;
};

}  // namespace vornek::train
