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
  LrSchedule(const SchedulerConfig& config, std::uint64_t max_steps, double base) noexcept;

  //! The rate at `step`, the trainer's global step before the step runs: η · (s + 1) / (W + 1)
  //! below the warmup W, then the kind's own curve. All arithmetic is f64.
  double lr(std::uint64_t step) const noexcept { return ops_->lr(*this, step); }

  SchedulerKind kind() const noexcept { return ops_->kind; }

 private:
  //! The one table per kind: the kinds differ in nothing else.
  struct Ops {
    SchedulerKind kind;
    double (*lr)(const LrSchedule& schedule, std::uint64_t step) noexcept;
  };
  static const Ops& ops_of(SchedulerKind kind) noexcept;
  static double constant_lr(const LrSchedule& s, std::uint64_t step) noexcept;
  static double linear_lr(const LrSchedule& s, std::uint64_t step) noexcept;
  static double cosine_lr(const LrSchedule& s, std::uint64_t step) noexcept;
  //! The warmup's rate; only below W.
  double warmup_lr(std::uint64_t step) const noexcept;

  const Ops* ops_;
  std::uint64_t warmup_;
  double base_;
  double warmup_denominator_;  //!< W + 1, computed once
  std::uint64_t total_;
};

}  // namespace vornek::train
