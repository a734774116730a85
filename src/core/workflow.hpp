#pragma once
// A workflow definition: built once with WorkflowBuilder, then shared and run many times. The
// built Workflow keeps no step list; its steps live on as the copies in its routing table, which
// maps each event type name to the steps that accept it, in the order they were added.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/duration.hpp"
#include "core/session_pause_policy.hpp"
#include "core/step.hpp"
#include "core/workflow_error.hpp"
#include "events/sharded_map.hpp"
#include "llm/retry.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

class SessionRefRegistry;
class SharedRunTotals;
class WorkflowHandler;

//! Event type name (compared byte for byte) to the steps that accept it, in builder order.
class RoutingTable {
 public:
  using StepList = std::vector<StepKind>;

  //! The steps for exactly `type_name`, or null when no step accepts it.
  const StepList* find(std::string_view type_name) const;
  //! Appends `step` to the list of `type_name`, creating the list on first use.
  void append(std::string_view type_name, StepKind step);
  //! How many type names have a list.
  std::size_t size() const noexcept { return table_.size(); }

 private:
  std::unordered_map<std::string, StepList, events::detail::NameHash, std::equal_to<>> table_;
};

//! What a run's starter does with its handler: hands it on (to a caller that may pause, resume,
//! stream or snapshot the run), or only awaits the run's result.
enum class HandlerReach : bool { Shared, ResultOnly };

//! A built workflow. Immutable; shared by everything that runs it.
class Workflow {
 public:
  const std::string& name() const noexcept { return name_; }
  //! The run's overall limit; none = no limit.
  const std::optional<common::Duration>& timeout() const noexcept { return timeout_; }
  const RoutingTable& routing_table() const noexcept { return *routing_table_; }
  //! The same table, shared: every run of the workflow routes through it.
  const std::shared_ptr<const RoutingTable>& shared_routing_table() const noexcept {
    return routing_table_;
  }
  //! The workflow-level retry policy of every run; may be null.
  const llm::SharedRetryConfig& retry() const noexcept { return retry_; }
  //! Answers input requests in place; may be null.
  const SharedInputHandler& input_handler() const noexcept { return input_handler_; }
  bool auto_publish_events() const noexcept { return auto_publish_events_; }
  SessionPausePolicy session_pause_policy() const noexcept { return session_pause_policy_; }

  //! Starts a run of `workflow` with `input` as the data of its StartEvent, and answers the
  //! run's handler (include workflow_handler.hpp to use it); the run is under way by then. The
  //! run gets a new Context with a fresh run id (metadata "run_id", then "workflow_name"), the
  //! workflow's retry policy at its workflow level and its session pause policy. With
  //! `session_refs` the run shares that registry (the stages of one pipeline do); else it has a
  //! registry of its own. With `parent_totals` (a sub-step's child run) every usage the run
  //! counts is also added to those (see run_totals.hpp). With HandlerReach::ResultOnly the
  //! caller only ever awaits the handler's result: the run is never asked for a snapshot and keeps
  //! no record of its events for one, and nothing reads its stream (the handler keeps no
  //! subscription to it, so what the run publishes is dropped as it is sent). Must be awaited on a
  //! runtime worker thread. Defined with the loop in event_loop.cpp.
  static runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> run(
      std::shared_ptr<const Workflow> workflow, events::JsonValue input,
      std::shared_ptr<SessionRefRegistry> session_refs = nullptr,
      std::shared_ptr<SharedRunTotals> parent_totals = nullptr,
      HandlerReach reach = HandlerReach::Shared);
  //! The same without a coroutine of its own, for a caller that is already a task of the
  //! runtime (starting a run never waits).
  static std::expected<WorkflowHandler, WorkflowError> start(
      std::shared_ptr<const Workflow> workflow, events::JsonValue input,
      std::shared_ptr<SessionRefRegistry> session_refs = nullptr,
      std::shared_ptr<SharedRunTotals> parent_totals = nullptr,
      HandlerReach reach = HandlerReach::Shared);

  //! One handler step per id, built by the process-wide step-deserializer registry, in list
  //! order; no overall time-out, other settings as WorkflowBuilder gives them. Fails with
  //! UnknownStep for the first id not registered, and with ValidationFailed for no ids.
  static std::expected<std::shared_ptr<const Workflow>, WorkflowError> build_from_step_ids(
      std::string name, std::span<const std::string> step_ids);

 private:
  friend class WorkflowBuilder;
  Workflow() = default;

  std::string name_;
  std::optional<common::Duration> timeout_;
  std::shared_ptr<const RoutingTable> routing_table_;
  llm::SharedRetryConfig retry_;
  SharedInputHandler input_handler_;
  bool auto_publish_events_ = true;
  SessionPausePolicy session_pause_policy_ = SessionPausePolicy::PickleOrError;
};

//! Collects the steps and settings of a workflow. Setters replace; step() appends.
class WorkflowBuilder {
 public:
  //! Run limit 300 s, auto-publish on, PickleOrError, no retry, no input handler, no steps.
  explicit WorkflowBuilder(std::string name);

  WorkflowBuilder& step(StepKind step);
  WorkflowBuilder& timeout(common::Duration limit);
  WorkflowBuilder& no_timeout();
  WorkflowBuilder& retry_config(llm::SharedRetryConfig retry);
  WorkflowBuilder& input_handler(SharedInputHandler handler);
  WorkflowBuilder& auto_publish_events(bool enabled);
  WorkflowBuilder& session_pause_policy(SessionPausePolicy policy);

  //! The workflow, with each step copied under every type it accepts (a step that names a type
  //! twice is listed twice; one that accepts none is in no list). Fails with ValidationFailed
  //! when there are no steps. Consumes the builder either way: everything it held is released.
  std::expected<std::shared_ptr<const Workflow>, WorkflowError> build() &&;

 private:
  std::string name_;
  std::vector<StepKind> steps_;
  std::optional<common::Duration> timeout_;
  llm::SharedRetryConfig retry_;
  SharedInputHandler input_handler_;
  bool auto_publish_events_ = true;
  SessionPausePolicy session_pause_policy_ = SessionPausePolicy::PickleOrError;
};

}  // namespace vornek::core
