#pragma once
// The handle of a running pipeline and the channels between it and its run: control messages
// to the stage loop (unbounded), the run's event broadcast (256 records), and one-shot channels
// for the outcome, the pause snapshot and snapshot requests.
//
// Releasing a handle (dropping it, or abandoning a pending result()) first sends Abort to its
// run, ignoring a closed channel: a run that nobody holds any more is stopped, not left running
// unobserved. After the run has ended that Abort goes nowhere.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "core/run_totals.hpp"
#include "core/workflow_handler.hpp"
#include "events/event.hpp"
#include "events/input_response_event.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "pipeline/error.hpp"
#include "pipeline/snapshot.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::core {
class SessionRefRegistry;
}

namespace vornek::pipeline {

//! Capacity of a run's event broadcast.
inline constexpr std::size_t kPipelineEventCapacity = 256;

using SnapshotReply = runtime::OneshotSender<std::expected<PipelineSnapshot, PipelineError>>;

//! A message from the handle to the stage loop; the loop takes them in the order sent.
struct PipelineControl {
  //! Snapshot the run, end it, and deliver the snapshot and Paused.
  struct Pause {};
  //! Resume every workflow run of the running stage in place.
  struct ResumeInPlace {};
  //! End the run with Aborted.
  struct Abort {};
  //! Answer through `reply` with a snapshot of the run as it stands, and go on.
  struct Snapshot {
    SnapshotReply reply;
  };
  //! Hand a copy of the response to every workflow run of the running stage.
  struct InputResponse {
    events::InputResponseEvent response;
  };

  std::variant<Pause, ResumeInPlace, Abort, Snapshot, InputResponse> message;
};

//! One record of a run's event broadcast. The event is immutable and shared between the
//! subscribers (as a workflow run's stream shares its events); clone it for an owned copy.
struct PipelineStreamEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;  //!< the branch of a parallel stage, if any
  common::Uuid workflow_run_id;            //!< nil for every record the engine publishes
  std::shared_ptr<const events::Event> event;
};

using PipelineEventSender = runtime::BroadcastSender<PipelineStreamEvent>;

//! The end of a stage runner, which the stage loop makes and reads (stage_loop.cpp).
struct StageDone;
//! What reaches a run's stage loop, in one queue so that one wait serves both: the handle's
//! control messages, and the end of the stage runner of the moment.
using RunInput = std::variant<PipelineControl, std::shared_ptr<StageDone>>;
using PipelineStreamItem = std::variant<PipelineStreamEvent, core::LagNotice>;

//! A subscription to a run's event broadcast: the records published after it was made, with a
//! lag notice in place of those it fell too far behind to get. One next() at a time.
class PipelineEventStream {
 public:
  explicit PipelineEventStream(runtime::BroadcastReceiver<PipelineStreamEvent> receiver);

  //! The next item; nullopt once no sender of the broadcast remains and everything held for
  //! this subscription was delivered. Cancel-safe.
  runtime::Awaitable<std::optional<PipelineStreamItem>> next();

 private:
  std::shared_ptr<runtime::BroadcastReceiver<PipelineStreamEvent>> receiver_;
};

//! Running totals of a run, shared by its handle and its stage loop: they start with the sums
//! of the stage results the run started from and grow by each completed stage. Thread-safe; the
//! lock is never held across a wait.
class UsageTotals {
 public:
  UsageTotals() = default;
  //! Totals that start at `usage` and `cost_usd` and pass each later addition on to `parent`
  //! (may be null): the run totals of the workflow run whose sub-pipeline step this run is. The
  //! starting sums are not passed on: an earlier run spent them.
  UsageTotals(const llm::TokenUsage& usage, double cost_usd,
              std::shared_ptr<core::SharedRunTotals> parent);

  //! Adds `usage` count by count (saturating) and `cost_usd`; then the same to the parent's.
  void add(const llm::TokenUsage& usage, double cost_usd);
  llm::TokenUsage usage_total() const;
  double cost_total_usd() const;

 private:
  const std::shared_ptr<core::SharedRunTotals> parent_;
  mutable std::mutex mutex_;
  llm::TokenUsage usage_;
  double cost_ = 0.0;
};

//! The outcome of a completed run.
struct PipelineResult {
  std::string pipeline_name;
  common::Uuid run_id;
  events::OwnedJson final_output;  //!< the latest output at the end
  std::map<std::string, events::OwnedJson> shared_state;
  //! The results the run started from, followed by those of this run.
  std::vector<StageResult> stage_results;
  //! The stages run by this run only (not those it started from).
  llm::TokenUsage usage_total;
  double cost_total_usd = 0.0;
  std::shared_ptr<core::SessionRefRegistry> session_refs;

  //! The JSON form: an object with pipeline_name, run_id, final_output, shared_state,
  //! stage_results (each as the snapshot text writes it), usage_total and cost_total_usd (null
  //! when not finite).
  events::JsonValue to_json() const;
};

using PipelineOutcome = std::expected<PipelineResult, PipelineError>;

//! The run-side ends of a handle's channels, made together by make_pipeline_channels.
struct PipelineRunEnds {
  runtime::OneshotSender<PipelineOutcome> result;
  runtime::OneshotSender<PipelineSnapshot> pause_snapshot;
  PipelineEventSender events;
  //! The control channel, which the runners of the run's stages also answer into.
  runtime::UnboundedReceiver<RunInput> inbox;
  runtime::UnboundedSender<RunInput> inbox_sender;
  //! The stage counter the handle reads.
  std::shared_ptr<std::atomic<std::uint64_t>> current_stage;
};

class PipelineHandler {
 public:
  //! A new run's handle and the run's ends of its channels; the stage counter starts at
  //! `current_stage`, the totals as given.
  static std::pair<PipelineHandler, PipelineRunEnds> make(
      std::shared_ptr<core::SessionRefRegistry> session_refs, std::uint64_t current_stage,
      std::shared_ptr<UsageTotals> totals, std::uint32_t stage_count);

  PipelineHandler(PipelineHandler&& other) noexcept;
  PipelineHandler& operator=(PipelineHandler&& other) noexcept;
  ~PipelineHandler();

  //! Awaits the run's outcome, consuming the handle: the result, or the run's error;
  //! ChannelClosed when the run ended without sending one. Throws std::logic_error "result()
  //! called after result was already consumed" on a handle whose result was taken.
  runtime::Awaitable<PipelineOutcome> result() &&;

  //! Queues `message` and returns at once; ChannelClosed (the message dropped) once the run has
  //! ended.
  std::expected<void, PipelineError> send_control(PipelineControl message) const;
  //! A new subscription: it sees the records published from now on. Never fails; it ends once
  //! the run has ended and this handle is gone.
  PipelineEventStream subscribe() const;
  //! The receiver of the snapshot a Pause delivers; present once.
  std::optional<runtime::OneshotReceiver<PipelineSnapshot>> take_pause_snapshot();

  //! Position, counted from 1, of the stage being run (the start index before the first).
  std::uint64_t current_stage() const;
  std::uint32_t stage_count() const;
  llm::TokenUsage usage_total() const;
  double cost_total_usd() const;
  //! The run's session references, shared by every workflow run of its stages.
  std::shared_ptr<core::SessionRefRegistry> session_refs() const;

 private:
  struct State;
  explicit PipelineHandler(std::unique_ptr<State> state);
  void release() noexcept;
  static runtime::Awaitable<PipelineOutcome> finish(PipelineHandler handler);

  std::unique_ptr<State> state_;
};

//! The JSON value that stands for an event: a StopEvent's result, any other event's JSON form.
events::JsonValue event_result_value(const events::Event& event);

}  // namespace vornek::pipeline
