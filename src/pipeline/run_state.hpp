#pragma once
// PipelineRunState: the mutable state of one pipeline run, which the stage loop threads from
// stage to stage and lends to the stage runners and the stages' callbacks.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"

namespace vornek::pipeline {

//! Stage name to output, in insertion order. Inserting a name that is already there replaces its
//! value in place: the name keeps the position of its first insertion.
class StageOutputs {
 public:
  void insert(std::string name, events::JsonValue value);
  //! The value under `name`, or null.
  const events::JsonValue* find(std::string_view name) const;
  //! The value of the last entry in insertion order, or null when empty.
  const events::JsonValue* last() const;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  //! (name, value) pairs in insertion order.
  const std::vector<std::pair<std::string, events::OwnedJson>>& entries() const noexcept {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, events::OwnedJson>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct PipelineRunState {
  //! Output of every completed (not skipped) stage and loop-body iteration, and of each stage
  //! result a resumed run started from.
  StageOutputs stage_outputs;
  //! The pipeline's shared state: null at a fresh start, an object when the run started from a
  //! non-empty shared state or from completed stages. Stages write it in their on_complete.
  events::OwnedJson shared_state;
  //! The pipeline input of the run.
  events::OwnedJson input;
  //! Sum of the costs of the stages completed in this run, in US dollars.
  double cost_total_usd = 0.0;
  //! Saturating sum of the usage of the stages completed in this run.
  llm::TokenUsage usage_total;

  //! The value of the last entry of stage_outputs, or the input when there is none: the default
  //! input of a sequential stage and the final output of a run.
  const events::JsonValue& latest_output() const;
};

}  // namespace vornek::pipeline
