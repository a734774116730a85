/*
 * Measures a step's time and, when the configured interval divides the step count, writes a
 * checkpoint and reports its path. Saving does not test whether a checkpoint is due, so that is
 * asked first, once `global_step` has advanced.
 */
#include "train/step_checkpoint.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "train/trainer.hpp"

namespace vornek::train {

StepElapsed elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto span = std::max(std::chrono::steady_clock::now() - start,
                             std::chrono::steady_clock::duration::zero());
  // The cast truncates, so the remainder stays below one second and fits 32 bits: 2.5 s gives 2
  // and 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

bool checkpoint_due(const Trainer& trainer) {
  const std::optional<std::uint64_t> every = trainer.config.save_steps;
  // The test for 0 must come before the modulo, which would otherwise divide by zero.
  return every && *every != 0 && trainer.global_step % *every == 0;
}

std::expected<void, TrainError> save_due_checkpoint(const Trainer& trainer) {
  const std::string& dir = trainer.config.output_dir;
  if (auto saved =
          Trainer::save_checkpoint(dir, trainer.global_step, *trainer.varmap, trainer.config);
      !saved) {
    return saved;
  }
  const std::string path =
      (std::filesystem::path(dir) / ("step_" + std::to_string(trainer.global_step))).string();
  return trainer.report_progress(ProgressCheckpointSaved{trainer.global_step, path});
}

}  // namespace vornek::train
