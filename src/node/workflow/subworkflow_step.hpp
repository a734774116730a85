#pragma once
// `SubWorkflowStep` and `ParallelSubWorkflowsStep`: composite steps made as values first and
// added to workflows later (`Workflow.addSubworkflowStepObj`, `addParallelSubworkflowsObj`).
// Each holds the record the matching `Workflow` member would append; adding appends a copy that
// shares the built child workflows.

#include <string_view>

#include "node/workflow/workflow.hpp"

namespace vornek::node::workflow {

struct JsSubWorkflowStep {
  static constexpr std::string_view kJsName = "SubWorkflowStep";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::subworkflow_step::JsSubWorkflowStep";
  SubWorkflowRecord record;
};

struct JsParallelSubWorkflowsStep {
  static constexpr std::string_view kJsName = "ParallelSubWorkflowsStep";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::subworkflow_step::JsParallelSubWorkflowsStep";
  ParallelRecord record;
};

//! Commits the member block of `SubWorkflowStep`.
void commit_subworkflow_step_members();
//! Commits the member block of `ParallelSubWorkflowsStep`.
void commit_parallel_subworkflows_step_members();

}  // namespace vornek::node::workflow
