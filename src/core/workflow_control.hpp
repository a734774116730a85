#pragma once
// WorkflowControl: the messages a workflow handler sends to its run's event loop.

#include <expected>
#include <variant>

#include "core/workflow_error.hpp"
#include "core/workflow_snapshot.hpp"
#include "events/input_response_event.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::core {

using SnapshotReply = runtime::OneshotSender<std::expected<WorkflowSnapshot, WorkflowError>>;

struct WorkflowControl {
  //! Stop taking events until ResumeInPlace (or an input response).
  struct Pause {};
  //! Take events again after a Pause.
  struct ResumeInPlace {};
  //! Take a snapshot of the run and answer it through `reply`.
  struct Snapshot {
    SnapshotReply reply;
  };
  //! End the run now, without a final event.
  struct Abort {};
  //! The answer to the run's pending input request.
  struct InputResponse {
    events::InputResponseEvent response;
  };

  std::variant<Pause, ResumeInPlace, Snapshot, Abort, InputResponse> message;
};

}  // namespace vornek::core
