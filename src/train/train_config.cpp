#include "train/train_config.hpp"

namespace vornek::train {

const char* scheduler_kind_name(SchedulerKind kind) noexcept {
  switch (kind) {
    case SchedulerKind::Constant:
      return "Constant";
    case SchedulerKind::Linear:
      return "Linear";
    case SchedulerKind::Cosine:
      return "Cosine";
  }
  return "Constant";
}

const char* mixed_precision_name(MixedPrecision precision) noexcept {
  return precision == MixedPrecision::Bf16 ? "Bf16" : "None";
}

}  // namespace vornek::train
