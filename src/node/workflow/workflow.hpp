#pragma once
// `Workflow`: a workflow defined from JavaScript. The object only records a definition (name,
// settings and four lists of steps); every run, and every parent that takes the workflow as a
// child, builds a new engine workflow from it. Handler functions, built children and sub-step
// executables are shared by all builds of one definition.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_pause_policy.hpp"
#include "core/step.hpp"
#include "llm/retry.hpp"
#include "napi/error.hpp"
#include "node/workflow/step_bridge.hpp"

namespace vornek::core {
class Workflow;
}

namespace vornek::node::workflow {

//! A step that runs a child workflow; also one branch of a parallel group and the value of a
//! `SubWorkflowStep` object.
struct SubWorkflowRecord {
  std::optional<double> timeout_secs;  //!< limit on one attempt; none = no limit
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<llm::RetryConfig> retry;
  std::shared_ptr<const core::Workflow> workflow;  //!< built when the step was made
};

//! Several child workflows run at once on one event; the value of a `ParallelSubWorkflowsStep`.
struct ParallelRecord {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::vector<SubWorkflowRecord> branches;  //!< in declaration order
  core::JoinStrategy join = core::JoinStrategy::WaitAll;
};

//! A step that runs a pipeline or another executable; the value of a `SubPipelineStep`.
struct SubPipelineRecord {
  std::optional<double> timeout_secs;
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<llm::RetryConfig> retry;
  std::shared_ptr<const core::SubExecutable> executable;
};

//! What a `Workflow` records. Copies share handlers, children and executables.
struct WorkflowDefinition {
  std::optional<double> timeout_secs = 300.0;  //!< none = runs without a workflow time-out
  std::string name;
  std::vector<JsStepRecord> steps;
  std::vector<SubWorkflowRecord> sub_workflows;
  std::vector<ParallelRecord> parallel_groups;
  std::vector<SubPipelineRecord> sub_pipelines;
  std::optional<llm::RetryConfig> retry;  //!< set only by WorkflowBuilder.build
  bool auto_publish_events = true;
  core::SessionPausePolicy session_pause_policy = core::SessionPausePolicy::PickleOrError;
};

//! The native value of a `Workflow`. Read and written on its JavaScript thread only.
class JsWorkflow {
 public:
  static constexpr std::string_view kJsName = "Workflow";
  static constexpr std::string_view kNativePath = "vornek_node::workflow::workflow::JsWorkflow";

  JsWorkflow() = default;
  explicit JsWorkflow(WorkflowDefinition definition) : definition_(std::move(definition)) {}

  const WorkflowDefinition& definition() const { return definition_; }
  //! The definition, to change it: the next run builds its engine workflow anew.
  WorkflowDefinition& edit() {
    engine_.reset();
    return definition_;
  }
  //! The engine workflow of the current definition (see build_core_workflow), built by the
  //! first run that needs it and shared by every run until the definition changes: an engine
  //! workflow is immutable, and building one per run costs as much as a short run itself.
  napi::Result<std::shared_ptr<const core::Workflow>> engine_workflow();

 private:
  WorkflowDefinition definition_;
  std::shared_ptr<const core::Workflow> engine_;
};

//! A new engine workflow from `definition`: handler steps, then sub-workflow steps, then parallel
//! groups, then sub-pipeline steps, each kind in the order added; then the settings. Fails with
//! the engine's validation error (no steps), or for a time-out that is no duration (negative, not
//! a number, infinite or too large). Only reads `definition`; any thread.
napi::Result<std::shared_ptr<const core::Workflow>> build_core_workflow(
    const WorkflowDefinition& definition);

//! The engine step of a sub-workflow record. Its output event is of the record's first declared
//! emitted type, else `fallback_type`, holding the child's result; with neither it is a
//! "vornek::StopEvent", which ends the parent run.
napi::Result<core::SubWorkflowStep> make_subworkflow_step(const SubWorkflowRecord& record,
                                                          std::string_view fallback_type = {});

//! A sub-workflow record with its child built now from `child` (JavaScript thread).
napi::Result<SubWorkflowRecord> make_subworkflow_record(std::string name,
                                                        std::vector<std::string> accepts,
                                                        std::vector<std::string> emits,
                                                        const WorkflowDefinition& child,
                                                        std::optional<double> timeout_secs,
                                                        std::optional<llm::RetryConfig> retry);

//! Commits the member block of `Workflow` (its static `builder` included).
void commit_workflow_members();

}  // namespace vornek::node::workflow
