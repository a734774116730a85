#pragma once
// `WorkflowHistory` in JavaScript: the numbered, time-stamped events of one run, filled by
// `push`, read back as plain objects and saved and restored as JSON text.

#include <string_view>

#include "telemetry/workflow_history.hpp"

namespace vornek::node::telemetry_area {

//! The native value of a `WorkflowHistory` instance. Only the JavaScript thread of the
//! environment that owns the instance ever reaches it, so it needs no lock of its own.
struct JsWorkflowHistory {
  static constexpr std::string_view kJsName = "WorkflowHistory";
  static constexpr std::string_view kNativePath =
      "vornek_node::telemetry::history::JsWorkflowHistory";
  telemetry::WorkflowHistory history;
};

//! Declares the class `WorkflowHistory`.
void declare_workflow_history();
//! Commits the members of `WorkflowHistory`.
void commit_workflow_history_members();

}  // namespace vornek::node::telemetry_area
