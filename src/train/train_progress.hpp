#pragma once
// TrainProgress: the records a run reports as it goes, and ProgressSink, the callback that
// receives them and can end the run by failing.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "train/train_error.hpp"

namespace vornek::train {

//! Wall-clock time of one step call.
struct StepElapsed {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const StepElapsed&) const = default;
};

struct ProgressStarted {
  std::uint64_t total_steps = 0;
};
struct ProgressStepCompleted {
  float loss = 0;
  //! The global step before the step call (0 for the first).
  std::uint64_t step = 0;
  //! The schedule's rate at `step`.
  double learning_rate = 0;
  StepElapsed elapsed;
};
struct ProgressEvaluating {
  std::uint64_t step = 0;
};
struct ProgressEvalCompleted {
  float eval_loss = 0;
  std::uint64_t step = 0;
};
struct ProgressCheckpointSaved {
  //! The global step after the step call.
  std::uint64_t step = 0;
  //! The checkpoint directory.
  std::string path;
};
struct ProgressFinished {
  float final_loss = 0;
  std::uint64_t total_steps = 0;
  std::string adapter_dir;
};

//! The six records in their order; the training loops send all but the two evaluation ones.
struct TrainProgress
    : std::variant<ProgressStarted, ProgressStepCompleted, ProgressEvaluating,
                   ProgressEvalCompleted, ProgressCheckpointSaved, ProgressFinished> {
  using variant::variant;
  using Started = ProgressStarted;
  using StepCompleted = ProgressStepCompleted;
  using Evaluating = ProgressEvaluating;
  using EvalCompleted = ProgressEvalCompleted;
  using CheckpointSaved = ProgressCheckpointSaved;
  using Finished = ProgressFinished;
};

//! Called on the thread that runs training, which may be any thread; implementations are
//! thread-safe. A failure ends the run (as Cancelled: the sink's own error is not kept).
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual std::expected<void, TrainError> on_progress(TrainProgress event) = 0;
};

}  // namespace vornek::train
