#include "runtime/task.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/fatal.hpp"
#include "runtime/context_life.hpp"
#include "runtime/hooked_executor.hpp"
#include "runtime/host_loop_executor.hpp"
#include "runtime/runtime_asio.hpp"
#include "runtime/task_set.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

// A task's executor: a strand of its own, or the loop of the thread that spawned it.
using TaskExecutor = asio::any_io_executor;

// The shared state of one task. Its wait queue holds the coroutines that join it.
class TaskCore final : public WaitQueue {
 public:
  TaskCore(std::uint64_t id, std::shared_ptr<void> value) : id(id), value(std::move(value)) {}

  bool ready(Waiter&) override { return finished; }

  // Records how the task ended and tells everyone waiting. Only the first call counts.
  void finish(std::optional<Error> outcome);

  const std::uint64_t id;
  const std::shared_ptr<void> value;  // std::optional<T> the body writes, or null
  std::atomic<bool> abort_requested{false};

  // Guarded by mutex.
  bool finished = false;
  bool outcome_taken = false;
  std::optional<Error> error;
  std::move_only_function<void()> on_finished;
  std::optional<TaskExecutor> strand;       // released when the task finishes
  std::shared_ptr<ContextLife> life;  // of the io_context the strand belongs to
  std::condition_variable finished_cv;

  // Emitted only on the task's strand.
  asio::cancellation_signal signal;
};

void TaskCore::finish(std::optional<Error> outcome) {
  Wakeups joiners;
  std::move_only_function<void()> callback;
  std::optional<TaskExecutor> released_strand;
  std::shared_ptr<ContextLife> released_life;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    error = std::move(outcome);
    callback = std::move(on_finished);
    // A finished task holds nothing of the io_context, so its handles may outlive it.
    released_strand = std::move(strand);
    strand.reset();
    released_life = std::move(life);
    wake_all(joiners);
  }
  finished_cv.notify_all();
  if (released_life) {
    std::lock_guard lock(released_life->mutex);
    released_life->tasks.erase(this);
  }
  joiners.run();
  if (callback) callback();
}

void task_context_gone(const std::shared_ptr<TaskCore>& task) {
  task->finish(Error::cancelled());
}

namespace {

std::atomic<std::uint64_t> next_task_id{1};

bool is_operation_aborted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& several) {
    // A race inside the task, all of whose branches were cancelled along with it.
    return is_operation_aborted(several.first_exception());
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
  } catch (...) {
  }
  return false;
}

std::optional<Error> outcome_of(const TaskCore& task, const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  if (task.abort_requested.load(std::memory_order_acquire) && is_operation_aborted(failure)) {
    return Error::cancelled();
  }
  return Error::failed(describe_exception(failure), failure);
}

// The completion handler of a task's co_spawn. Asio destroys it without calling it when the
// io_context goes away with the task unfinished; that ends the task as cancelled.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskCore> task) : task_(std::move(task)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (task_) task_->finish(Error::cancelled());
  }

  void operator()(std::exception_ptr failure) {
    auto task = std::move(task_);
    task->finish(outcome_of(*task, failure));
  }

 private:
  std::shared_ptr<TaskCore> task_;
};

// `task` is kept alive by the task's completion handler, which outlives this frame.
Awaitable<void> run_task(TaskCore* task, Awaitable<void> body) {
  // Aborted before it got here: the body does not start.
  if (task->abort_requested.load(std::memory_order_acquire)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_await std::move(body);
  // The body returned and its frame is gone: the task has completed. The completion handler
  // cannot tell: Asio posts it, and a task that ran inline in its spawner's handler (a free
  // strand is entered at once) only sees that post run once the spawner's whole handler has
  // returned, which for a run's loop handing out events is the end of the run. Finishing here
  // lets joiners and task sets see the end at once; the handler's finish then does nothing.
  task->finish(std::nullopt);
  // Nor need it wait: marking the coroutine as switched lets Asio run it here, at once, instead
  // of leaving it (and the strand) queued behind the spawner.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

}  // namespace

std::shared_ptr<TaskCore> task_cancelled(std::shared_ptr<void> value) {
  auto task = std::make_shared<TaskCore>(next_task_id.fetch_add(1), std::move(value));
  task->finish(Error::cancelled());
  return task;
}

std::shared_ptr<TaskCore> task_spawn(Runtime& runtime, Awaitable<void> body,
                                     std::shared_ptr<void> value, SharedResumeHook hook,
                                     TaskPlace place) {
  if (runtime.is_shut_down()) return task_cancelled(std::move(value));
  auto task = std::make_shared<TaskCore>(next_task_id.fetch_add(1), std::move(value));
  TaskExecutor strand =
      place == TaskPlace::workers ? worker_strand(runtime) : task_executor(runtime);
  auto life = context_life_of(strand);
  {
    std::lock_guard lock(life->mutex);
    if (!life->alive) {
      task->finish(Error::cancelled());
      return task;
    }
    life->tasks.emplace(task.get(), task);
  }
  {
    std::lock_guard lock(task->mutex);
    task->strand.emplace(strand);
    task->life = std::move(life);
  }
  auto completion = asio::bind_cancellation_slot(task->signal.slot(), TaskCompletion(task));
  if (hook) {
    asio::co_spawn(HookedExecutor<TaskExecutor>(std::move(strand), std::move(hook)),
                   run_task(task.get(), std::move(body)), std::move(completion));
  } else {
    asio::co_spawn(strand, run_task(task.get(), std::move(body)), std::move(completion));
  }
  return task;
}

void task_abort(const std::shared_ptr<TaskCore>& task) noexcept {
  if (task->abort_requested.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<ContextLife> life;
  {
    std::lock_guard lock(task->mutex);
    if (task->finished) return;
    life = task->life;
  }
  if (!life) return;
  // Posting reaches into the io_context: only while it lives (see context_life.hpp). The strand
  // is copied, and the copy dropped, while the pass lasts (it is declared after the pass, so it
  // goes first).
  std::optional<PostPass> pass;
  TaskExecutor strand;
  {
    std::lock_guard life_lock(life->mutex);
    if (!life->alive) return;
    std::lock_guard lock(task->mutex);
    if (task->finished || !task->strand) return;
    strand = *task->strand;
    pass.emplace(*life);
  }
  // The signal belongs to the strand: emitting it anywhere else races the task's own waits.
  asio::post(strand, [task] {
    {
      std::lock_guard lock(task->mutex);
      if (task->finished) return;
    }
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

bool task_finished(const TaskCore& task) noexcept {
  std::lock_guard lock(task.mutex);
  return task.finished;
}

std::uint64_t task_id(const TaskCore& task) noexcept {
  return task.id;
}

Awaitable<void> task_join(std::shared_ptr<TaskCore> task) {
  Waiter waiter;
  co_await park(std::move(task), waiter);
}

void task_wait(TaskCore& task) {
  std::unique_lock lock(task.mutex);
  task.finished_cv.wait(lock, [&] { return task.finished; });
}

void task_on_finished(const std::shared_ptr<TaskCore>& task,
                      std::move_only_function<void()> callback) {
  {
    std::lock_guard lock(task->mutex);
    if (!task->finished) {
      if (task->on_finished) fatal("vornek: a task got a second on_finished callback");
      task->on_finished = std::move(callback);
      return;
    }
  }
  callback();
}

std::optional<Error> task_take_outcome(TaskCore& task) {
  std::lock_guard lock(task.mutex);
  if (!task.finished) fatal("vornek: a task's result was taken before it finished");
  if (task.outcome_taken) fatal("vornek: a task's result was taken twice");
  task.outcome_taken = true;
  return std::move(task.error);
}

void* task_value(TaskCore& task) noexcept {
  return task.value.get();
}

void TaskHandleBase::abort() const noexcept {
  if (task_) task_abort(task_);
}

bool TaskHandleBase::is_finished() const noexcept {
  return task_ && task_finished(*task_);
}

std::uint64_t TaskHandleBase::id() const noexcept {
  return task_ ? task_->id : 0;
}

// The shared state of a task set. Its wait queue holds the coroutines in join_next().
class SetCore final : public WaitQueue {
 public:
  bool ready(Waiter&) override { return !done.empty() || running.empty(); }

  // Guarded by mutex.
  std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>> running;
  std::deque<std::shared_ptr<TaskCore>> done;
};

TaskSetBase::TaskSetBase(const std::shared_ptr<Runtime>& runtime)
    : runtime_(runtime), set_(std::make_shared<SetCore>()) {}

TaskSetBase::~TaskSetBase() {
  if (set_) abort_all();
}

TaskSetBase& TaskSetBase::operator=(TaskSetBase&& other) noexcept {
  if (this != &other) {
    if (set_) abort_all();
    runtime_ = std::move(other.runtime_);
    set_ = std::move(other.set_);
  }
  return *this;
}

std::size_t TaskSetBase::size() const {
  std::lock_guard lock(set_->mutex);
  return set_->running.size() + set_->done.size();
}

void TaskSetBase::abort_all() const {
  std::vector<std::shared_ptr<TaskCore>> tasks;
  {
    std::lock_guard lock(set_->mutex);
    tasks.reserve(set_->running.size());
    for (const auto& [raw, task] : set_->running) tasks.push_back(task);
  }
  for (const auto& task : tasks) task_abort(task);
}

void TaskSetBase::add(std::shared_ptr<TaskCore> task) const {
  {
    std::lock_guard lock(set_->mutex);
    set_->running.emplace(task.get(), task);
  }
  // The set may be gone by the time the task ends; the task must not keep it alive.
  std::weak_ptr<SetCore> weak_set = set_;
  TaskCore* raw = task.get();
  task_on_finished(task, [weak_set, raw] {
    auto set = weak_set.lock();
    if (!set) return;
    Wakeups joiners;
    {
      std::lock_guard lock(set->mutex);
      auto it = set->running.find(raw);
      if (it == set->running.end()) return;
      set->done.push_back(std::move(it->second));
      set->running.erase(it);
      set->wake_all(joiners);
    }
    joiners.run();
  });
}

namespace {

Awaitable<void> drain_set(std::shared_ptr<SetCore> set) {
  while (std::shared_ptr<TaskCore> task = co_await set_join_next(set)) {
    (void)task_take_outcome(*task);
  }
}

}  // namespace

Awaitable<void> TaskSetBase::shutdown() const {
  abort_all();
  return drain_set(set_);
}

Awaitable<std::shared_ptr<TaskCore>> set_join_next(std::shared_ptr<SetCore> set) {
  for (;;) {
    {
      std::lock_guard lock(set->mutex);
      if (!set->done.empty()) {
        std::shared_ptr<TaskCore> task = std::move(set->done.front());
        set->done.pop_front();
        co_return task;
      }
      if (set->running.empty()) co_return nullptr;
    }
    Waiter waiter;
    co_await park(set, waiter);
  }
}

std::shared_ptr<TaskCore> set_try_join_next(SetCore& set) {
  std::lock_guard lock(set.mutex);
  if (set.done.empty()) return nullptr;
  std::shared_ptr<TaskCore> task = std::move(set.done.front());
  set.done.pop_front();
  return task;
}

}  // namespace detail

}  // namespace vornek::runtime
