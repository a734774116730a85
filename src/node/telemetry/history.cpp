/*
 * Runs the registration steps of the workflow history classes and enumerations; it keeps no state,
 * so the call order is its whole logic.
 */
#include "node/telemetry/history.hpp"

#include "node/telemetry/history_event_kind.hpp"
#include "node/telemetry/workflow_history.hpp"

namespace vornek::node::telemetry_area {

void register_workflow_history() {
  declare_workflow_history();
  declare_history_event_kind();
  register_pause_reason();
  commit_workflow_history_members();
  commit_history_event_kind_members();
  register_history_event_kind_tag();
}

}  // namespace vornek::node::telemetry_area
