#include "runtime/task_group.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/context_life.hpp"
#include "runtime/hooked_executor.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::runtime {

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

struct LightTask;

struct GroupCore {
  // Finished tasks kept for reuse (their strand and signal), at most this many.
  static constexpr std::size_t kMaxIdle = 8;

  GroupCore(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<ContextLife> life)
      : runtime(runtime), life(std::move(life)) {}

  const std::weak_ptr<Runtime> runtime;
  const std::shared_ptr<ContextLife> life;  // of the runtime's io_context

  std::mutex mutex;
  // Guarded by mutex: the tasks whose body has not returned.
  LightTask* head = nullptr;
  std::size_t count = 0;
  // Guarded by mutex: finished tasks to run the next ones, until the group is destroyed.
  std::vector<std::shared_ptr<LightTask>> idle;
  bool closed = false;
};

// One task. Owned by its completion handler, which Asio keeps until the coroutine has ended.
struct LightTask : std::enable_shared_from_this<LightTask> {
  LightTask(std::shared_ptr<GroupCore> group, Strand strand)
      : group(std::move(group)), strand(std::move(strand)) {}

  // A task is reused only once its coroutine has ended and nothing refers to it but the group.
  // Called with the group's lock held.
  void join_group_locked() {
    abort_requested.store(false, std::memory_order_relaxed);
    ++generation;
    next = group->head;
    if (next) next->prev = this;
    group->head = this;
    in_group = true;
    ++group->count;
  }

  void leave_group() noexcept {
    std::lock_guard lock(group->mutex);
    unlink();
  }

  // After its coroutine has ended (its completion handler ran): out of the group and, while the
  // group lives and wants more, into its idle list.
  void retire() {
    std::lock_guard lock(group->mutex);
    unlink();
    if (!group->closed && group->idle.size() < GroupCore::kMaxIdle) {
      group->idle.push_back(shared_from_this());
    }
  }

  // Whether the run of the task numbered `run` is still going.
  bool still_running(std::uint64_t run) const {
    std::lock_guard lock(group->mutex);
    return in_group && generation == run;
  }

  const std::shared_ptr<GroupCore> group;
  const Strand strand;
  asio::cancellation_signal signal;  // emitted only on the strand
  std::atomic<bool> abort_requested{false};

  // Guarded by group->mutex.
  LightTask* prev = nullptr;
  LightTask* next = nullptr;
  bool in_group = false;
  std::uint64_t generation = 0;  // which run of the task: raised each time it is reused

 private:
  void unlink() noexcept {
    if (!in_group) return;
    if (prev) {
      prev->next = next;
    } else {
      group->head = next;
    }
    if (next) next->prev = prev;
    prev = next = nullptr;
    in_group = false;
    --group->count;
  }
};

namespace {

// The completion handler of a task's co_spawn: the task leaves the group, whether the coroutine
// ended (called) or was destroyed with its io_context (not called).
class LightCompletion {
 public:
  explicit LightCompletion(std::shared_ptr<LightTask> task) : task_(std::move(task)) {}
  LightCompletion(LightCompletion&&) noexcept = default;
  LightCompletion& operator=(LightCompletion&&) = delete;
  ~LightCompletion() {
    if (task_) task_->leave_group();
  }

  void operator()(const std::exception_ptr& /*escaped: dropped*/) {
    auto task = std::move(task_);
    task->retire();
  }

 private:
  std::shared_ptr<LightTask> task_;
};

// `task` is kept alive by the completion handler, which outlives this frame.
Awaitable<void> run_light(LightTask* task, Awaitable<void> body) {
  // Aborted before it got here: the body does not start.
  if (task->abort_requested.load(std::memory_order_acquire)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_await std::move(body);
  task->leave_group();
  // Asio posts the completion handler of a coroutine that never suspended, so that it does not
  // run inside co_spawn's own call; a task that ran inline in its spawner's handler (a free
  // strand is entered at once) then keeps its strand and record until that whole handler
  // returns, which for a spawner handing out work synchronously is a long time. The handler
  // only releases the task: marking the coroutine as switched lets Asio run it here, at once.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

}  // namespace

}  // namespace detail

TaskGroup::TaskGroup(const std::shared_ptr<Runtime>& runtime)
    : core_(std::make_shared<detail::GroupCore>(
          runtime, detail::context_life(runtime::io_context(*runtime)))) {}

TaskGroup::~TaskGroup() {
  if (!core_) return;
  std::vector<std::shared_ptr<detail::LightTask>> idle;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    idle.swap(core_->idle);
  }
  abort_all();
}

void TaskGroup::spawn(Awaitable<void> body, SharedResumeHook hook) {
  auto rt = core_->runtime.lock();
  if (!rt || rt->is_shut_down()) return;
  std::shared_ptr<detail::LightTask> task;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->idle.empty()) {
      task = std::move(core_->idle.back());
      core_->idle.pop_back();
      task->join_group_locked();
    }
  }
  if (!task) {
    task = std::make_shared<detail::LightTask>(core_, asio::make_strand(io_context(*rt)));
    std::lock_guard lock(core_->mutex);
    task->join_group_locked();
  }
  detail::LightTask* raw = task.get();
  auto completion =
      asio::bind_cancellation_slot(raw->signal.slot(), detail::LightCompletion(std::move(task)));
  if (hook) {
    asio::co_spawn(detail::HookedExecutor<detail::Strand>(raw->strand, std::move(hook)),
                   detail::run_light(raw, std::move(body)), std::move(completion));
  } else {
    asio::co_spawn(raw->strand, detail::run_light(raw, std::move(body)), std::move(completion));
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->count;
}

void TaskGroup::abort_all() const {
  std::vector<std::pair<std::shared_ptr<detail::LightTask>, std::uint64_t>> running;
  {
    std::lock_guard lock(core_->mutex);
    running.reserve(core_->count);
    for (detail::LightTask* task = core_->head; task != nullptr; task = task->next) {
      if (!task->abort_requested.exchange(true, std::memory_order_acq_rel)) {
        running.emplace_back(task->shared_from_this(), task->generation);
      }
    }
  }
  const auto& life = core_->life;
  for (auto& [task, run] : running) {
    // Posting reaches into the io_context: only while it lives (see context_life.hpp).
    std::lock_guard life_lock(life->mutex);
    if (!life->alive) return;
    // The signal belongs to the strand: emitting it anywhere else races the task's own waits.
    // A task whose body has returned meanwhile (and may run another body now) is left alone.
    asio::post(task->strand, [task = task, run = run] {
      if (task->still_running(run)) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

}  // namespace vornek::runtime
