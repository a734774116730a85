#include "train/lr_schedule.hpp"

#include <cmath>

namespace vornek::train {

namespace {

constexpr double k_pi = 3.141592653589793;

}  // namespace

double LrSchedule::lr(std::uint64_t step) const noexcept {
  // The denominator is W + 1, so the last warmup step gives η · W / (W + 1) and η itself comes
  // first at s = W.
  if (step < warmup_) {
    return base_ * (static_cast<double>(step) + 1.0) / (static_cast<double>(warmup_) + 1.0);
  }
  if (kind_ != SchedulerKind::Linear && kind_ != SchedulerKind::Cosine) return base_;
  // Linear and Cosine descend from η after the warmup to 0 at the run's last step.
  if (step >= total_) return 0.0;
  const double done = static_cast<double>(step - warmup_);
  const double span = static_cast<double>(total_ - warmup_);
  if (kind_ == SchedulerKind::Linear) return base_ * (1.0 - done / span);
  return base_ * 0.5 * (std::cos(k_pi * done / span) + 1.0);
}

}  // namespace vornek::train
