#pragma once
// A run's usage and cost totals, counted from the UsageEvents the run publishes.
//
// Every UsageEvent that goes out through the run's Context (Context::write_event_to_stream) is
// added here right after it was published, so the totals never depend on how fast a reader of
// the stream keeps up: a reader that falls behind, or a run that ends before anyone read its
// last events, loses nothing. The lock is held for the additions of one event or for one copy,
// never across a wait.
//
// What a run spends through its sub-steps is its spend too. A child run (a sub-workflow step's
// attempt, a parallel step's branch) gets totals linked to its parent's when it starts, and a
// sub-pipeline's run totals linked the same way (pipeline/handler.hpp, UsageTotals): each
// addition goes on up the chain as it is made. That link is the only way a child's spend
// reaches its parent: a child's events are never published on its parent's stream, so nothing
// is counted twice. Counting as it goes also counts a child that fails, times out or is
// aborted, and whatever it spends while it winds down. The workflow run of a pipeline's stage
// is linked to totals of its stage, which the pipeline adds to its own when the stage completes
// (pipeline/stage_runner.cpp).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "llm/token_usage.hpp"

namespace vornek::core {

struct RunTotals {
  //! Each count saturates at 4294967295 instead of wrapping.
  llm::TokenUsage usage_total;
  //! US dollars; plain floating-point sum of the costs carried.
  double cost_total_usd = 0.0;

  friend bool operator==(const RunTotals&, const RunTotals&) = default;
};

//! The totals of one run, shared by its Context and its WorkflowHandler. Thread-safe.
class SharedRunTotals {
 public:
  SharedRunTotals() = default;
  //! Totals that also count into `parent` (may be null): those of a child run.
  explicit SharedRunTotals(std::shared_ptr<SharedRunTotals> parent) : parent_(std::move(parent)) {}

  //! Adds `usage` count by count (saturating) and, when present, `cost_usd`; then the same to
  //! the parent's totals, if any.
  void add(const llm::TokenUsage& usage, std::optional<double> cost_usd) {
    {
      std::lock_guard lock(mutex_);
      totals_.usage_total += usage;
      if (cost_usd) totals_.cost_total_usd += *cost_usd;
    }
    // Outside the lock: a chain of runs never holds two of their locks at once.
    if (parent_) parent_->add(usage, cost_usd);
  }
  RunTotals read() const {
    std::lock_guard lock(mutex_);
    return totals_;
  }

 private:
  const std::shared_ptr<SharedRunTotals> parent_;
  mutable std::mutex mutex_;
  RunTotals totals_;
};

}  // namespace vornek::core
