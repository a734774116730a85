#pragma once
// Whether an execution context (the runtime's io_context) still exists, for code that reaches
// into it from outside: resuming a parked task, aborting a task.
//
// Handlers and strands must not outlive their io_context, yet a parked task's handler lives in
// the primitive it waits on, and a sender or a join handle may well outlive the runtime. A
// service of the context flips `alive` when the context shuts down; after that, wake-ups are
// dropped and the parked frames leaked, which is harmless at teardown, where posting would be
// a use after free. The same service cancels the tasks still running then, so that blocking
// joiners and callbacks hear about them.
//
// Internal to the runtime's .cpp files.

#include <memory>
#include <mutex>
#include <unordered_map>

namespace asio {
class execution_context;
}

namespace vornek::runtime::detail {

class TaskCore;

struct ContextLife {
  //! Held while posting into the context. Recursive because a post into a context that is
  //! shutting down may destroy the posted handler at once, running destructors (of a task's
  //! frame, say) that come back here.
  std::recursive_mutex mutex;
  bool alive = true;  //!< false once the context began to shut down
  //! Tasks that run on the context and have not finished.
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> tasks;
};

//! The life record of `context`, created on first use.
std::shared_ptr<ContextLife> context_life(asio::execution_context& context);

//! Called for each unfinished task when its context shuts down (defined with the tasks).
void task_context_gone(const std::shared_ptr<TaskCore>& task);

}  // namespace vornek::runtime::detail
