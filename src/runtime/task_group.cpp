#include "runtime/task_group.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/context_life.hpp"
#include "runtime/hooked_executor.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/host_loop_executor.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::runtime {

namespace detail {

// A task's executor: a strand of its own, or the loop of the thread that spawned it.
using Strand = asio::any_io_executor;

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
  LightTask(std::shared_ptr<GroupCore> group, Strand strand, bool hosted)
      : group(std::move(group)), strand(std::move(strand)), hosted(hosted) {}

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
  const bool hosted;  // runs on a host loop (host_loop.hpp) rather than a strand of its own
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

using Executor = asio::any_io_executor;
using EntryPoint = asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor>;

// Takes the task out of its group when its coroutine goes without the body having returned:
// destroyed with its io_context while parked.
struct Membership {
  explicit Membership(LightTask* task) noexcept : task(task) {}
  LightTask* task;
  bool retired = false;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() {
    if (!retired) task->leave_group();
  }
};

// The bottom frame of a task's coroutine stack. Its own frame keeps the task alive.
EntryPoint run_light(std::shared_ptr<LightTask> task, Awaitable<void> body) {
  Membership membership{task.get()};
  // Aborted before it got here: the body does not start.
  if (!task->abort_requested.load(std::memory_order_acquire)) {
    try {
      co_await std::move(body);
    } catch (...) {
      // Bodies report their own failures; cancellation ends here too.
    }
  }
  membership.retired = true;
  task->retire();
}

// Starts the task's coroutine here, inside its strand: it runs until it first suspends (or
// ends), and is resumed through `executor`, the task's strand (wrapped in the hook when there is
// one). No co_spawn: its entry frame, the awaited dispatch and its completion handler cost more
// than a short step does. The cancellation state hangs on the task's signal, which abort_all()
// emits on the strand.
void launch(const std::shared_ptr<LightTask>& task, Awaitable<void> body, Executor executor) {
  const asio::cancellation_slot slot = task->signal.slot();
  asio::detail::awaitable_thread<Executor> thread(run_light(task, std::move(body)), executor, slot,
                                                  asio::cancellation_state(slot));
  thread.launch();
}

struct Launch {
  const std::shared_ptr<LightTask>* task;
  Awaitable<void>* body;
  Executor* executor;

  static void run(void* self) {
    auto* launch_args = static_cast<Launch*>(self);
    launch(*launch_args->task, std::move(*launch_args->body), std::move(*launch_args->executor));
  }
};

// Launches the task here, inside the hook when there is one.
void launch_hooked(const std::shared_ptr<LightTask>& task, Awaitable<void> body, Executor executor,
                   const SharedResumeHook& hook) {
  if (!hook) {
    launch(task, std::move(body), std::move(executor));
    return;
  }
  Launch args{&task, &body, &executor};
  hook->around(&Launch::run, &args);
}

// A launch handed to the task's strand. Destroyed unrun (with its io_context), it takes the task
// out of its group.
struct PendingLaunch {
  std::shared_ptr<LightTask> task;
  Awaitable<void> body;
  SharedResumeHook hook;

  PendingLaunch(std::shared_ptr<LightTask> task, Awaitable<void> body, SharedResumeHook hook)
      : task(std::move(task)), body(std::move(body)), hook(std::move(hook)) {}
  PendingLaunch(PendingLaunch&&) noexcept = default;
  PendingLaunch& operator=(PendingLaunch&&) = delete;
  ~PendingLaunch() {
    if (task) task->leave_group();
  }

  void operator()() {
    auto launching = std::move(task);
    Executor executor = hook ? Executor(HookedExecutor<Strand>(launching->strand, hook))
                             : Executor(launching->strand);
    launch_hooked(launching, std::move(body), std::move(executor), hook);
  }
};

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
  // A finished task is reused only where it ran: on the spawning thread's loop or on a strand.
  const bool hosted = HostLoop::current() != nullptr;
  std::shared_ptr<detail::LightTask> task;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->idle.empty() && core_->idle.back()->hosted == hosted) {
      task = std::move(core_->idle.back());
      core_->idle.pop_back();
      task->join_group_locked();
    }
  }
  if (!task) {
    task = std::make_shared<detail::LightTask>(core_, task_executor(*rt), hosted);
    std::lock_guard lock(core_->mutex);
    task->join_group_locked();
  }
  // The first stretch runs inside the task's strand, as every later one does (code in the body
  // may count on that, a race between a body and its timer say). On a worker of the runtime
  // (the loop's own thread, handing out steps) a free strand is entered at once, so the task
  // starts inside this call; from elsewhere, or while the strand is busy, it is queued there.
  detail::LightTask* raw = task.get();
  asio::dispatch(raw->strand,
                 detail::PendingLaunch(std::move(task), std::move(body), std::move(hook)));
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
  // Posting reaches into the io_context: only while it lives (see context_life.hpp). The tasks
  // are let go while the pass lasts: the last hold on one takes its strand with it.
  const auto& life = core_->life;
  std::optional<detail::PostPass> pass;
  {
    std::lock_guard life_lock(life->mutex);
    if (life->alive) pass.emplace(*life);
  }
  if (!pass) return;
  for (auto& [task, run] : running) {
    // The signal belongs to the strand: emitting it anywhere else races the task's own waits.
    // A task whose body has returned meanwhile (and may run another body now) is left alone.
    asio::post(task->strand, [task = task, run = run] {
      if (task->still_running(run)) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
  running.clear();
}

}  // namespace vornek::runtime
