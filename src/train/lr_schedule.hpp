#pragma once
// LrSchedule: the learning rate of each step. Every kind ramps up linearly over the warmup
// steps, reaching the base rate at the first step after them; then Constant holds it, Linear
// falls to 0 at the run's last step and Cosine follows half a cosine down to 0.

#include <cstdint>

#include "train/train_config.hpp"

namespace vornek::train {

class LrSchedule {
 public:
  //! `max_steps` is the run's total T (the end of Linear's and Cosine's descent); `base` is the
  //! learning rate η. Never fails.
  LrSchedule(const SchedulerConfig& config, std::uint64_t max_steps, double base) noexcept
      : kind_(config.kind), warmup_(config.warmup_steps), base_(base), total_(max_steps) {}

  //! The rate at `step`, the trainer's global step before the step runs: η · (s + 1) / (W + 1)
  //! below the warmup W, then the kind's own curve. All arithmetic is f64.
  double lr(std::uint64_t step) const noexcept;

  SchedulerKind kind() const noexcept { return kind_; }

 private:
  SchedulerKind kind_;
  std::uint64_t warmup_;
  double base_;
  std::uint64_t total_;
};

}  // namespace vornek::train
