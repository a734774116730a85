#pragma once
// A hook around every stretch of a task's run: the task's coroutine runs inside the hook each
// time it starts or resumes, until it suspends or ends. Tasks get one through spawn() (task.hpp),
// TaskGroup::spawn and TaskSet::spawn; the engine uses it to enter a span around a run's loop
// and around each step task, so that whatever they log lands in the right span whichever worker
// thread runs them.
//
// Every resumption of a task passes through its executor; a task spawned with a hook runs on an
// executor that wraps each function it is given in the hook. A task spawned without one (a null
// hook) runs on the bare strand and pays nothing.

#include <memory>

namespace vornek::runtime {

class ResumeHook {
 public:
  virtual ~ResumeHook() = default;

  //! Calls `run(arg)` once, inside whatever the hook sets up around it, and undoes that after
  //! (also when `run` throws). Called on the task's strand, from any worker thread.
  virtual void around(void (*run)(void*), void* arg) const = 0;
};

//! Shared by the task's executor and everything Asio copies it into; null: no hook.
using SharedResumeHook = std::shared_ptr<const ResumeHook>;

}  // namespace vornek::runtime
