#pragma once
// What every training loop does around a step: the step's elapsed time, and the checkpoint that
// `save_steps` asks for once the step is taken.

#include <chrono>
#include <expected>

#include "train/fwd.hpp"
#include "train/train_error.hpp"
#include "train/train_progress.hpp"

namespace vornek::train {

//! The time since `start`, never negative.
StepElapsed elapsed_since(std::chrono::steady_clock::time_point start);

//! Whether the step just taken ends with a checkpoint: every `save_steps` steps, none for 0.
bool checkpoint_due(const Trainer& trainer);

//! Writes the directory "step_{global_step}" and reports it once written. Blocks: call it on the
//! blocking pool, and only when checkpoint_due says so.
std::expected<void, TrainError> save_due_checkpoint(const Trainer& trainer);

}  // namespace vornek::train
