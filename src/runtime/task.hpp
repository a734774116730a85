#pragma once
// Tasks: coroutines spawned on the runtime, each on a strand of its own, with join handles.
//
// A task ends in one of three ways, and its JoinResult tells them apart:
// - completed: the body returned a value (JoinResult holds it);
// - failed: an exception escaped the body (Error::failed, with the exception's text and the
//   exception itself);
// - cancelled: the task was aborted (Error::cancelled). Aborting delivers terminal
//   cancellation to whatever the task awaits; the wait throws operation_aborted, the body
//   unwinds, and that unwinding is what "cancelled" reports. A task aborted before it started
//   does not start. A body that catches the cancellation and returns a value anyway completes.
// When the runtime's io_context goes away with the task unfinished, the task is reported
// cancelled too.
//
// The result can be taken once: by awaiting join() from another coroutine, by wait() from a
// thread outside the runtime, or through a callback registered with on_finished(). Dropping
// the handle detaches the task; it runs on.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"
#include "runtime/resume_hook.hpp"

namespace vornek::runtime {

class Runtime;

template <class T>
using JoinResult = std::expected<T, Error>;

namespace detail {

class TaskCore;

//! Where a task runs: where a task spawned on the calling thread runs (the loop it hosts, if it
//! hosts one of `runtime`), or on a strand of the runtime's workers in any case.
enum class TaskPlace { spawning_thread, workers };

//! Starts `body` at `place`, inside `hook` when there is one. `value` is the slot the body writes
//! its result into (null for void); the task keeps it. After shutdown the task is cancelled
//! unstarted.
std::shared_ptr<TaskCore> task_spawn(Runtime& runtime, Awaitable<void> body,
                                     std::shared_ptr<void> value, SharedResumeHook hook,
                                     TaskPlace place = TaskPlace::spawning_thread);
//! A task that never ran and is already cancelled.
std::shared_ptr<TaskCore> task_cancelled(std::shared_ptr<void> value);
void task_abort(const std::shared_ptr<TaskCore>& task) noexcept;
bool task_finished(const TaskCore& task) noexcept;
std::uint64_t task_id(const TaskCore& task) noexcept;
//! Waits until the task finished; cancellable.
Awaitable<void> task_join(std::shared_ptr<TaskCore> task);
//! Blocks the calling thread until the task finished.
void task_wait(TaskCore& task);
//! Runs `callback` once the task finished: at once when it has, else on the finishing thread.
//! One callback per task.
void task_on_finished(const std::shared_ptr<TaskCore>& task,
                      std::move_only_function<void()> callback);
//! After the task finished: nullopt when it completed (the value is in its slot), else why not.
//! Taking it twice is a programming error and stops the process.
std::optional<Error> task_take_outcome(TaskCore& task);
void* task_value(TaskCore& task) noexcept;

template <class T, class Void = void>
Awaitable<Void> store_value(Awaitable<T> body, std::optional<T>* out) {
  T value = co_await std::move(body);
  out->emplace(std::move(value));
}

template <class T>
JoinResult<T> take_result(TaskCore& task) {
  if (std::optional<Error> error = task_take_outcome(task))
    return std::unexpected(std::move(*error));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    auto* slot = static_cast<std::optional<T>*>(task_value(task));
    JoinResult<T> result(std::in_place, std::move(**slot));
    slot->reset();
    return result;
  }
}

//! What every handle on a task can do, whatever the task's value type.
class TaskHandleBase {
 public:
  TaskHandleBase() = default;
  explicit TaskHandleBase(std::shared_ptr<TaskCore> task) : task_(std::move(task)) {}

  //! Cancels the task; it reports cancelled unless it already finished. Idempotent.
  void abort() const noexcept;
  bool is_finished() const noexcept;
  //! Unique among the process's tasks; never 0.
  std::uint64_t id() const noexcept;
  explicit operator bool() const noexcept { return task_ != nullptr; }

 protected:
  std::shared_ptr<TaskCore> task_;
};

}  // namespace detail

//! A copyable handle that can only abort the task.
class AbortHandle : public detail::TaskHandleBase {
 public:
  using TaskHandleBase::TaskHandleBase;
};

template <class T>
class JoinHandle : public detail::TaskHandleBase {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskCore> task) : TaskHandleBase(std::move(task)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  //! Awaits the task's end and takes its result. Cancelling the awaiting coroutine throws
  //! operation_aborted there, leaves the task running and the result in place.
  Awaitable<JoinResult<T>> join() const { return join_task(task_); }

  //! Blocks until the task ended and takes its result. Not from a runtime worker: the task may
  //! need that thread to finish.
  JoinResult<T> wait() const {
    detail::task_wait(*task_);
    return detail::take_result<T>(*task_);
  }

  //! Hands the result to `callback` once the task ended: on the thread that ends it, or on this
  //! thread when it already has.
  void on_finished(std::move_only_function<void(JoinResult<T>)> callback) const {
    detail::TaskCore* task = task_.get();
    detail::task_on_finished(task_, [task, callback = std::move(callback)]() mutable {
      callback(detail::take_result<T>(*task));
    });
  }

  AbortHandle abort_handle() const { return AbortHandle(task_); }

 private:
  template <class U>
  friend class TaskSet;

  static Awaitable<JoinResult<T>> join_task(std::shared_ptr<detail::TaskCore> task) {
    co_await detail::task_join(task);
    JoinResult<T> result = detail::take_result<T>(*task);
    co_return result;
  }
};

namespace detail {
template <class T>
JoinHandle<T> spawn_at(Runtime& runtime, Awaitable<T> body, SharedResumeHook hook,
                       TaskPlace place) {
  if constexpr (std::is_void_v<T>) {
    return JoinHandle<T>(task_spawn(runtime, std::move(body), nullptr, std::move(hook), place));
  } else {
    auto value = std::make_shared<std::optional<T>>();
    auto* out = value.get();
    return JoinHandle<T>(task_spawn(runtime, store_value(std::move(body), out), std::move(value),
                                    std::move(hook), place));
  }
}
}  // namespace detail

//! Runs `body` on `runtime` as a task of its own strand; every start and resumption of it runs
//! inside `hook` when one is given (resume_hook.hpp). After the runtime shut down the returned
//! handle reports cancelled.
template <class T>
JoinHandle<T> spawn(Runtime& runtime, Awaitable<T> body, SharedResumeHook hook = nullptr) {
  return detail::spawn_at(runtime, std::move(body), std::move(hook),
                          detail::TaskPlace::spawning_thread);
}

//! As spawn(), but on a strand of the runtime's workers also when the calling thread hosts a loop
//! of it: for a task that needs nothing of the host thread and whose work would take the host's
//! time there (writing to a socket while the host thread runs JavaScript).
template <class T>
JoinHandle<T> spawn_on_workers(Runtime& runtime, Awaitable<T> body) {
  return detail::spawn_at(runtime, std::move(body), nullptr, detail::TaskPlace::workers);
}

}  // namespace vornek::runtime
