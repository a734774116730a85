#pragma once
// The records of a pipeline run's progress: StageResult (one finished stage), PipelineSnapshot
// (how far a run has come) and ActiveWorkflowSnapshot (a workflow paused inside a stage), with
// their JSON text, compact or pretty. The persist callbacks receive snapshots; a run resumes
// from one.
//
// The writers put members in declaration order and leave out a StageResult's absent usage and
// cost; the maps (shared_state and the embedded workflow snapshot's maps) are written in key
// order, which readers must not rely on. They refuse a value nested deeper than from_json
// accepts, so every text they write can be read back.
//
// The reader takes each record as an object (members in any order, unknown ones skipped, a
// repeated one an error, the first missing required one named) or as an array of its fields in
// declaration order, and allows 127 levels of arrays and objects, the records' own included.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utc_time.hpp"
#include "common/uuid.hpp"
#include "core/workflow_snapshot.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "pipeline/error.hpp"

namespace vornek::pipeline {

struct PipelineRunState;

//! The result of one finished stage.
struct StageResult {
  std::string name;
  events::OwnedJson output;  //!< null for a skipped stage
  bool skipped = false;      //!< the stage's condition was false and it did not run
  std::uint64_t duration_ms = 0;
  std::optional<llm::TokenUsage> usage;  //!< present only when some count is not zero
  std::optional<double> cost_usd;        //!< present only when the cost is not 0.0
};

//! A workflow run that was paused inside a stage.
struct ActiveWorkflowSnapshot {
  std::string stage_name;
  std::optional<std::string> branch_name;  //!< the parallel branch it ran in, if any
  core::WorkflowSnapshot workflow_snapshot;
};

struct PipelineSnapshot {
  std::string pipeline_name;
  common::Uuid run_id;
  common::UtcTime timestamp;
  //! Position of the first stage that has not finished: the stage to run next.
  std::uint64_t current_stage_index = 0;
  std::vector<StageResult> completed_stages;
  //! Empty in every snapshot the engine takes; kept from text that carries some.
  std::vector<ActiveWorkflowSnapshot> active_snapshots;
  std::map<std::string, events::OwnedJson> shared_state;
  events::OwnedJson input;
  //! Finished iterations of the loop stage in progress; 0 outside a loop stage.
  std::uint32_t current_iteration = 0;

  //! A snapshot taken now: the given values, a copy of `completed`, no active snapshots, and the
  //! members of the state's shared_state when it is an object (else an empty map).
  static PipelineSnapshot capture(std::string pipeline_name, common::Uuid run_id,
                                  std::uint64_t current_stage_index,
                                  const std::vector<StageResult>& completed,
                                  const PipelineRunState& state, std::uint32_t current_iteration);

  //! Appends the compact JSON text to `out` (nothing is appended on failure). Fails with
  //! Serialization only for a value nested deeper than from_json accepts.
  std::expected<void, PipelineError> write_json(std::string& out) const;
  //! The compact JSON text: no white space anywhere.
  std::expected<std::string, PipelineError> to_json() const;
  //! The same members with each member and element on a line of its own, two spaces of
  //! indentation per level, ": " after names; "[]" and "{}" for empty ones; no final newline.
  std::expected<std::string, PipelineError> to_json_pretty() const;
  //! Reads either layout: Serialization with the reader's message, "... at line L column C".
  static std::expected<PipelineSnapshot, PipelineError> from_json(std::string_view text);
};

//! The shared_state members of a run state: its object's members, or none for any other value.
std::map<std::string, events::OwnedJson> shared_state_map(const PipelineRunState& state);

}  // namespace vornek::pipeline
