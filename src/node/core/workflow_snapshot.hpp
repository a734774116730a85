#pragma once
// `WorkflowSnapshot`: a read-only wrapper of one engine snapshot record, loaded from its JSON
// text or MessagePack bytes and written back in either form.

#include <string_view>

#include "core/workflow_snapshot.hpp"

namespace vornek::node::workflow_state {

struct JsWorkflowSnapshot {
  static constexpr std::string_view kJsName = "WorkflowSnapshot";
  static constexpr std::string_view kNativePath = "vornek_node::core::snapshot::JsWorkflowSnapshot";
  core::WorkflowSnapshot snapshot;
};

//! Commits the member block of `WorkflowSnapshot`.
void commit_workflow_snapshot_members();

}  // namespace vornek::node::workflow_state
