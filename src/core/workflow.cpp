/*
 * Builds workflows: a builder gathers steps and settings, then build() turns the ordered step list
 * into a table from event type name to accepting steps and hands the result out as shared and
 * const. Building from step ids looks each one up in the global registry and goes through the same
 * builder, so both ways share its defaults and its check for an empty list. The table is filled
 * completely before the workflow takes it over as const.
 */
#include "core/workflow.hpp"

#include <chrono>
#include <utility>

#include "core/step_registry.hpp"

namespace vornek::core {

const RoutingTable::StepList* RoutingTable::find(std::string_view type_name) const {
  auto it = table_.find(type_name);
  return it == table_.end() ? nullptr : &it->second;
}

void RoutingTable::append(std::string_view type_name, StepKind step) {
  auto it = table_.find(type_name);
  // The lookup works on the view itself; a std::string is made only for a name that is new to the
  // table.
  if (it == table_.end()) it = table_.emplace(std::string(type_name), StepList{}).first;
  it->second.push_back(std::move(step));
}

std::expected<std::shared_ptr<const Workflow>, WorkflowError> Workflow::build_from_step_ids(
    std::string name, std::span<const std::string> step_ids) {
  WorkflowBuilder builder(std::move(name));
  for (const auto& id : step_ids) {
    auto registration = StepDeserializerRegistry::global().get(id);
    // The first unknown id ends the build, and the steps gathered so far go away with the local
    // builder.
    if (!registration) return std::unexpected(WorkflowError::unknown_step(id));
    builder.step(std::move(*registration));
  }
  // A workflow a peer asks for has no overall limit of its own.
  builder.no_timeout();
  return std::move(builder).build();
}

WorkflowBuilder::WorkflowBuilder(std::string name)
    : name_(std::move(name)), timeout_(std::chrono::seconds(300)) {}

WorkflowBuilder& WorkflowBuilder::step(StepKind step) {
  steps_.push_back(std::move(step));
  return *this;
}

WorkflowBuilder& WorkflowBuilder::timeout(common::Duration limit) {
  timeout_ = limit;
  return *this;
}

WorkflowBuilder& WorkflowBuilder::no_timeout() {
  timeout_.reset();
  return *this;
}

WorkflowBuilder& WorkflowBuilder::retry_config(llm::SharedRetryConfig retry) {
  retry_ = std::move(retry);
  return *this;
}

WorkflowBuilder& WorkflowBuilder::input_handler(SharedInputHandler handler) {
  input_handler_ = std::move(handler);
  return *this;
}

WorkflowBuilder& WorkflowBuilder::auto_publish_events(bool enabled) {
  auto_publish_events_ = enabled;
  return *this;
}

WorkflowBuilder& WorkflowBuilder::session_pause_policy(SessionPausePolicy policy) {
  session_pause_policy_ = policy;
  return *this;
}

std::expected<std::shared_ptr<const Workflow>, WorkflowError> WorkflowBuilder::build() && {
  // Taking everything out first releases it on every way out, as consuming the builder should.
  WorkflowBuilder self(std::move(*this));
  if (self.steps_.empty()) {
    return std::unexpected(
        WorkflowError::validation_failed("workflow must have at least one step"));
  }
  // Workflow's constructor is private and only this builder is a friend, so make_shared could not
  // call it.
  auto workflow = std::shared_ptr<Workflow>(new Workflow());
  auto routes = std::make_shared<RoutingTable>();
  for (auto& step : self.steps_) {
    // Walking the steps in builder order keeps every list in that order. If S1 accepts A and B,
    // and S2 accepts B, the table becomes A: [S1], B: [S1, S2], with a separate StepKind copy in
    // each place.
    for (std::string_view type_name : step.accepts()) routes->append(type_name, step);
  }
  workflow->routing_table_ = std::move(routes);
  self.steps_.clear();
  workflow->name_ = std::move(self.name_);
  workflow->timeout_ = self.timeout_;
  workflow->retry_ = std::move(self.retry_);
  workflow->input_handler_ = std::move(self.input_handler_);
  workflow->auto_publish_events_ = self.auto_publish_events_;
  workflow->session_pause_policy_ = self.session_pause_policy_;
  return workflow;
}

}  // namespace vornek::core
