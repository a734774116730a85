#pragma once
// ActiveWorkflowList: the workflow runs that the stage runners started for the current stage,
// shared between the stage loop (which steers them and clears the list after each stage) and
// the runners (which register their runs). The handlers are shared: a run's handler is
// released, and the run aborted, once the list and the runner that started it have let go.
//
// No operation waits on anything while it holds the list, so a plain mutex guards it; handlers
// leave the list after the lock is released (releasing one sends its run Abort).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/workflow_handler.hpp"
#include "events/fwd.hpp"

namespace vornek::pipeline {

class ActiveWorkflowList {
 public:
  using Entry = std::shared_ptr<core::WorkflowHandler>;

  //! Appends `handler`.
  void add(Entry handler);
  //! Removes every entry and appends `handler`, under one hold of the lock.
  void replace_all(Entry handler);
  //! Removes every entry, releasing the list's shares of the handlers.
  void clear();
  //! Sends ResumeInPlace to every entry in list order; a run whose loop has ended is skipped.
  void resume_all_in_place() const;
  //! Hands a copy of the response to every entry in list order; refusals are ignored.
  void forward_input_response(const std::string& request_id,
                              const events::JsonValue& response) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vornek::pipeline
