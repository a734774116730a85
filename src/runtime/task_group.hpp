#pragma once
// A group of light tasks, for a spawner that only starts tasks and stops the ones still running:
// each task is a coroutine on a strand of its own, without the record a runtime task keeps (no
// id, no result to join, no registration with the runtime). A task leaves the group as soon as
// its body has returned; the group keeps a few finished ones to run later bodies on (their
// strand and cancellation signal are made once).
//
// Every stretch of a task runs inside its strand. Spawned on a worker thread of the runtime, a
// task starts at once, inside spawn(), when its strand is free: its body runs there until it
// first suspends (a body that never does has ended when spawn returns). Spawned from any other
// thread, it is queued on its strand.
//
// Destroying the group, or abort_all(), cancels every task still in it the way aborting a
// runtime task does: whatever it awaits throws operation_aborted and the body unwinds. A task
// aborted before it started does not start. Nothing waits for the aborted tasks to end. An
// exception that escapes a body ends its task and is dropped: bodies report their own failures.

#include <cstddef>
#include <memory>

#include "runtime/asio_fwd.hpp"
#include "runtime/resume_hook.hpp"

namespace vornek::runtime {

class Runtime;

namespace detail {
struct GroupCore;
}

class TaskGroup {
 public:
  explicit TaskGroup(const std::shared_ptr<Runtime>& runtime);
  //! Aborts the tasks still running.
  ~TaskGroup();
  //! The moved-from group is empty; only destroying it is allowed.
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) = delete;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  //! Starts `body` on the group's runtime; every start and resumption of it runs inside `hook`
  //! when one is given (resume_hook.hpp). Once that runtime has shut down or is gone, the body is
  //! dropped unstarted. The group keeps only a weak reference to its runtime.
  void spawn(Awaitable<void> body, SharedResumeHook hook = nullptr);
  //! Tasks whose body has not returned yet.
  std::size_t size() const;
  //! Cancels every task in the group.
  void abort_all() const;

 private:
  std::shared_ptr<detail::GroupCore> core_;
};

}  // namespace vornek::runtime
