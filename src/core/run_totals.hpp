#pragma once
// A run's usage and cost totals, counted from the UsageEvents the run publishes.
//
// Every UsageEvent that goes out through the run's Context (Context::write_event_to_stream) is
// added here right after it was published, so the totals never depend on how fast a reader of
// the stream keeps up: a reader that falls behind, or a run that ends before anyone read its
// last events, loses nothing. The lock is held for the additions of one event or for one copy,
// never across a wait.

#include <mutex>
#include <optional>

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
  //! Adds `usage` count by count (saturating) and, when present, `cost_usd`.
  void add(const llm::TokenUsage& usage, std::optional<double> cost_usd) {
    std::lock_guard lock(mutex_);
    totals_.usage_total += usage;
    if (cost_usd) totals_.cost_total_usd += *cost_usd;
  }
  RunTotals read() const {
    std::lock_guard lock(mutex_);
    return totals_;
  }

 private:
  mutable std::mutex mutex_;
  RunTotals totals_;
};

}  // namespace vornek::core
