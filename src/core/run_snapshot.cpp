#include "core/run_snapshot.hpp"

#include <asio/awaitable.hpp>

namespace vornek::core {

runtime::Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_run(
    Context ctx, std::string workflow_name, common::Uuid run_id,
    std::vector<events::SerializedEvent> pending_events) {
  (void)ctx;
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = std::move(workflow_name);
  snapshot.run_id = run_id;
  snapshot.pending_events = std::move(pending_events);
  co_return snapshot;
}

}  // namespace vornek::core
