#include "train/lr_schedule.hpp"

#include <cmath>

namespace vornek::train {

namespace {

constexpr double k_pi = 3.141592653589793;

}  // namespace

LrSchedule::LrSchedule(const SchedulerConfig& config, std::uint64_t max_steps, double base) noexcept
    : ops_(&ops_of(config.kind)),
      warmup_(config.warmup_steps),
      base_(base),
      warmup_denominator_(static_cast<double>(config.warmup_steps) + 1.0),
      total_(max_steps) {}

const LrSchedule::Ops& LrSchedule::ops_of(SchedulerKind kind) noexcept {
  static constexpr Ops k_constant{SchedulerKind::Constant, &LrSchedule::constant_lr};
  static constexpr Ops k_linear{SchedulerKind::Linear, &LrSchedule::linear_lr};
  static constexpr Ops k_cosine{SchedulerKind::Cosine, &LrSchedule::cosine_lr};
  switch (kind) {
    case SchedulerKind::Linear:
      return k_linear;
    case SchedulerKind::Cosine:
      return k_cosine;
    case SchedulerKind::Constant:
      break;
  }
  return k_constant;
}

// The denominator is W + 1, so the last warmup step gives η · W / (W + 1) and η itself comes
// first at s = W.
double LrSchedule::warmup_lr(std::uint64_t step) const noexcept {
  return base_ * (static_cast<double>(step) + 1.0) / warmup_denominator_;
}

double LrSchedule::constant_lr(const LrSchedule& s, std::uint64_t step) noexcept {
  return step < s.warmup_ ? s.warmup_lr(step) : s.base_;
}

double LrSchedule::linear_lr(const LrSchedule& s, std::uint64_t step) noexcept {
  if (step < s.warmup_) return s.warmup_lr(step);
  if (step >= s.total_) return 0.0;
  const double done = static_cast<double>(step - s.warmup_);
  const double span = static_cast<double>(s.total_ - s.warmup_);
  return s.base_ * (1.0 - done / span);
}

double LrSchedule::cosine_lr(const LrSchedule& s, std::uint64_t step) noexcept {
  if (step < s.warmup_) return s.warmup_lr(step);
  if (step >= s.total_) return 0.0;
  const double done = static_cast<double>(step - s.warmup_);
  const double span = static_cast<double>(s.total_ - s.warmup_);
  return s.base_ * 0.5 * (std::cos(k_pi * done / span) + 1.0);
}

}  // namespace vornek::train
