#pragma once
// Workflow history in JavaScript: the classes `WorkflowHistory` and `HistoryEventKind` and the
// enumerations `PauseReason` and `HistoryEventKindTag`.

namespace vornek::node::telemetry_area {

//! Declares both classes, exports `PauseReason`, commits both member blocks, then exports
//! `HistoryEventKindTag`: the module's order for them.
void register_workflow_history();

}  // namespace vornek::node::telemetry_area
