/*
 * Keeps stage outputs in a vector for their order and a name-to-position map for lookup; entries
 * are never removed, so stored positions stay valid.
 */
#include "pipeline/run_state.hpp"

#include <nlohmann/json.hpp>

namespace vornek::pipeline {

void StageOutputs::insert(std::string name, events::JsonValue value) {
  if (auto it = index_.find(name); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // With two entries present the new one gets position 2; appending first would store 3, under a
  // moved-from name.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(value));
}

const events::JsonValue* StageOutputs::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second.get();
}

const events::JsonValue* StageOutputs::last() const {
  return entries_.empty() ? nullptr : &entries_.back().second.get();
}

const events::JsonValue& PipelineRunState::latest_output() const {
  const events::JsonValue* last = stage_outputs.last();
  return last ? *last : input.get();
}

}  // namespace vornek::pipeline
