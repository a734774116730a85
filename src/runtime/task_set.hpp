#pragma once
// A set of tasks that owns them: destroying the set aborts every task still in it, so nothing
// it started is left running unowned. Results are taken in the order the tasks finish.
//
// Destruction does not wait: the aborted tasks unwind on the runtime shortly after (their
// waits are interrupted, what they hold is released). shutdown() aborts and waits.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/task.hpp"

namespace vornek::runtime {

namespace detail {

class SetCore;

//! The part of a task set that does not depend on the value type.
class TaskSetBase {
 public:
  explicit TaskSetBase(const std::shared_ptr<Runtime>& runtime);
  ~TaskSetBase();
  TaskSetBase(TaskSetBase&&) noexcept = default;
  TaskSetBase& operator=(TaskSetBase&& other) noexcept;
  TaskSetBase(const TaskSetBase&) = delete;
  TaskSetBase& operator=(const TaskSetBase&) = delete;

  //! Tasks not yet joined, running or finished.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  //! Aborts every task in the set; they stay in it until joined.
  void abort_all() const;
  //! Aborts every task and waits until all have ended, dropping their results.
  Awaitable<void> shutdown() const;

 protected:
  //! Adds a task: spawned on the set's runtime, or cancelled when that runtime is gone.
  void add(std::shared_ptr<TaskCore> task) const;
  std::shared_ptr<Runtime> runtime() const { return runtime_.lock(); }

  std::weak_ptr<Runtime> runtime_;
  std::shared_ptr<SetCore> set_;
};

//! The next finished task of the set, null when the set is empty; cancellable.
Awaitable<std::shared_ptr<TaskCore>> set_join_next(std::shared_ptr<SetCore> set);
std::shared_ptr<TaskCore> set_try_join_next(SetCore& set);

}  // namespace detail

template <class T>
class TaskSet : public detail::TaskSetBase {
 public:
  explicit TaskSet(const std::shared_ptr<Runtime>& runtime) : TaskSetBase(runtime) {}

  //! Spawns `body` into the set, inside `hook` when one is given (resume_hook.hpp). When the
  //! runtime is gone the task is added as cancelled.
  AbortHandle spawn(Awaitable<T> body, SharedResumeHook hook = nullptr) {
    std::shared_ptr<detail::TaskCore> task;
    if (auto rt = runtime()) {
      task = std::move(runtime::spawn(*rt, std::move(body), std::move(hook)).task_);
    } else {
      task = detail::task_cancelled(nullptr);
    }
    add(task);
    return AbortHandle(std::move(task));
  }

  //! The result of the next task to finish; nullopt once the set is empty. Cancelling the
  //! awaiting coroutine leaves the set as it was.
  Awaitable<std::optional<JoinResult<T>>> join_next() const { return join_next_of(set_); }

  //! The result of a task that already finished, without waiting.
  std::optional<JoinResult<T>> try_join_next() const {
    std::shared_ptr<detail::TaskCore> task = detail::set_try_join_next(*set_);
    if (!task) return std::nullopt;
    return detail::take_result<T>(*task);
  }

 private:
  static Awaitable<std::optional<JoinResult<T>>> join_next_of(
      std::shared_ptr<detail::SetCore> set) {
    std::shared_ptr<detail::TaskCore> task = co_await detail::set_join_next(std::move(set));
    std::optional<JoinResult<T>> result;
    if (task) result.emplace(detail::take_result<T>(*task));
    co_return result;
  }
};

}  // namespace vornek::runtime
