#include "runtime/host_loop.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/context_life.hpp"
#include "runtime/hand_overs.hpp"
#include "runtime/host_loop_executor.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::runtime {

namespace {

// Functions run per drain before the host gets its thread back; the rest waits for the next
// wake, so that tasks that keep queueing work cannot starve the host's own callbacks.
constexpr std::size_t kTurnBudget = 4096;
// Functions run at the end of Scopes between two drains. Scopes come from callbacks that the
// host runs anyway (promise reactions), and these may follow one another without end: each run
// a workflow step finishes starts the next from a reaction. Past this many, queued work waits
// for the next drain, so that the host's own loop turns (its timers, its I/O, and the
// finalizers that free what JavaScript let go of) however busy the tasks keep it.
constexpr std::size_t kScopeBudget = 4096;

thread_local HostLoop* hosted_here = nullptr;

// Asio recycles coroutine frames and handler memory through the running thread's record, which
// only its own threads have: elsewhere every frame is a fresh allocation. The host thread gets a
// record of its own while it runs the loop. (The record's stack is internal to Asio, reached
// through a class derived for that.)
class HostThreadContext : public asio::detail::thread_context {
 public:
  using Stack = thread_call_stack;
};
HostThreadContext host_thread_key;
thread_local asio::detail::thread_info_base host_thread_record;

void run_guarded(Task& fn) noexcept {
  // As on a worker: a function that throws ends only itself.
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

struct HostLoop::Impl {
  Impl(std::shared_ptr<Runtime> rt, Wake wake_fn, Poll poll_fn, std::chrono::microseconds poll_for)
      : host(std::this_thread::get_id()),
        io(&runtime::io_context(*rt)),
        life(detail::context_life(*io)),
        runtime(std::move(rt)),
        wake(std::move(wake_fn)),
        poll(std::move(poll_fn)),
        polling_for(poll_for) {}

  const std::thread::id host;
  asio::io_context* const io;
  const std::shared_ptr<detail::ContextLife> life;

  mutable std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<Runtime> runtime;  // null once closed
  std::deque<Task> queue;
  bool wake_requested = false;

  std::atomic<bool> closed{false};
  Wake wake;
  Poll poll;
  // Host thread only: dropped at close().
  DescriptorWatcher descriptor_watcher;
  const std::chrono::steady_clock::duration polling_for;
  // The DueSoon alive, and when the host stops polling.
  std::atomic<std::size_t> due_soon{0};
  std::atomic<std::chrono::steady_clock::time_point> poll_until{};
  std::size_t depth = 0;  // host thread only: nesting of drain() and Scopes
  // Host thread only: the functions being run, kept between turns so that a turn allocates
  // nothing (run_queued() never nests: only the outermost Scope runs it).
  std::deque<Task> batch;
  // Host thread only: functions run at the end of Scopes since the last drain().
  std::size_t run_in_scopes = 0;
  bool draining = false;
  // Host thread only: the record Asio recycles frames through, pushed while the outermost
  // Scope lasts (tasks resumed at once inside a Scope allocate there too, not only drain()).
  std::optional<HostThreadContext::Stack::context> recycling;
};

HostLoop::HostLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<HostLoop> HostLoop::create(std::shared_ptr<Runtime> runtime, Wake wake, Poll poll,
                                           std::chrono::microseconds polling_for) {
  std::shared_ptr<HostLoop> loop(new HostLoop(
      std::make_unique<Impl>(std::move(runtime), std::move(wake), std::move(poll), polling_for)));
  hosted_here = loop.get();
  return loop;
}

HostLoop::~HostLoop() {
  if (hosted_here == this) hosted_here = nullptr;
}

HostLoop* HostLoop::current() noexcept {
  HostLoop* loop = hosted_here;
  return loop != nullptr && !loop->impl_->closed.load(std::memory_order_acquire) ? loop : nullptr;
}

std::shared_ptr<Runtime> HostLoop::runtime() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->runtime;
}

asio::io_context& HostLoop::io_context() const noexcept {
  return *impl_->io;
}

const std::shared_ptr<detail::ContextLife>& HostLoop::context_life() const noexcept {
  return impl_->life;
}

bool HostLoop::running_here() const noexcept {
  return std::this_thread::get_id() == impl_->host && impl_->depth > 0;
}

bool HostLoop::closed() const {
  return impl_->closed.load(std::memory_order_acquire);
}

bool HostLoop::quiet() const {
  const Impl& s = *impl_;
  if (running_here()) return false;
  std::lock_guard lock(s.mutex);
  return s.queue.empty() && !s.wake_requested && !s.closed.load(std::memory_order_relaxed);
}

void HostLoop::post(Task fn) {
  Impl& s = *impl_;
  if (std::this_thread::get_id() != s.host) count_hand_over();
  bool call_wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.closed.load(std::memory_order_relaxed)) {
      s.queue.push_back(std::move(fn));
      // A host running the loop here picks the function up before it stops.
      if (!running_here() && !s.wake_requested) {
        s.wake_requested = true;
        call_wake = true;
      }
    }
  }
  // Closed: the function is destroyed unrun, here, outside the lock (it may post again).
  if (call_wake) s.wake();
}

void HostLoop::dispatch(Task fn) {
  if (running_here()) {
    run_guarded(fn);
    return;
  }
  post(std::move(fn));
}

void HostLoop::drain() {
  Impl& s = *impl_;
  if (s.depth > 0) return;
  s.run_in_scopes = 0;
  s.draining = true;
  { Scope scope(*this); }
  s.draining = false;
}

HostLoop::Scope::Scope(HostLoop& loop) noexcept : loop_(loop) {
  Impl& s = *loop_.impl_;
  if (s.depth++ == 0) s.recycling.emplace(&host_thread_key, host_thread_record);
}

HostLoop::Scope::~Scope() {
  Impl& s = *loop_.impl_;
  if (s.depth == 1) {
    if (s.draining || s.run_in_scopes < kScopeBudget) {
      s.run_in_scopes += loop_.run_queued();
    } else {
      loop_.wake_for_queued();
    }
    s.recycling.reset();
  }
  --s.depth;
}

HostLoop::Away::Away() noexcept : hosted_(std::exchange(hosted_here, nullptr)) {}

HostLoop::Away::~Away() {
  hosted_here = hosted_;
}

void HostLoop::wake_for_queued() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.queue.empty() || s.wake_requested) return;
    s.wake_requested = true;
  }
  s.wake();
}

std::size_t HostLoop::run_queued() {
  Impl& s = *impl_;
  std::size_t ran = 0;
  std::deque<Task>& batch = s.batch;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.queue.empty()) {
        s.wake_requested = false;
        return ran;
      }
      if (ran >= kTurnBudget) break;
      batch.swap(s.queue);
    }
    for (; !batch.empty(); batch.pop_front(), ++ran) run_guarded(batch.front());
  }
  // Budget spent with work left: the next turn of the host's own loop runs it.
  {
    std::lock_guard lock(s.mutex);
    s.wake_requested = true;
  }
  s.wake();
  return ran;
}

HostLoop::DueSoon HostLoop::expect_soon() {
  HostLoop* loop = current();
  if (loop == nullptr || !loop->impl_->poll) return DueSoon();
  Impl& s = *loop->impl_;
  s.due_soon.fetch_add(1, std::memory_order_relaxed);
  s.poll_until.store(std::chrono::steady_clock::now() + s.polling_for, std::memory_order_relaxed);
  s.poll();
  return DueSoon(loop->shared_from_this());
}

HostLoop::DueSoon& HostLoop::DueSoon::operator=(DueSoon&& other) noexcept {
  if (this != &other) {
    DueSoon ended(std::move(*this));
    loop_ = std::move(other.loop_);
  }
  return *this;
}

HostLoop::DueSoon::~DueSoon() {
  if (loop_) loop_->impl_->due_soon.fetch_sub(1, std::memory_order_relaxed);
}

bool HostLoop::polling_wanted() const noexcept {
  const Impl& s = *impl_;
  return s.due_soon.load(std::memory_order_relaxed) > 0 &&
         std::chrono::steady_clock::now() < s.poll_until.load(std::memory_order_relaxed) &&
         !s.closed.load(std::memory_order_relaxed);
}

void HostLoop::set_descriptor_watcher(DescriptorWatcher watcher) {
  if (!closed()) impl_->descriptor_watcher = std::move(watcher);
}

std::unique_ptr<HostLoop::HostDescriptor> HostLoop::watch_descriptor(int fd,
                                                                     HostDescriptor::Ready ready) {
  Impl& s = *impl_;
  if (closed() || !s.descriptor_watcher) return nullptr;
  return s.descriptor_watcher(fd, std::move(ready));
}

void HostLoop::close() {
  Impl& s = *impl_;
  std::deque<Task> left;
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed.exchange(true, std::memory_order_acq_rel)) return;
    left.swap(s.queue);
    runtime = std::move(s.runtime);
  }
  if (hosted_here == this) hosted_here = nullptr;
  DescriptorWatcher watcher = std::move(s.descriptor_watcher);
  // Destroying a task's pending resumption destroys its coroutine: the task ends there, without
  // running on. Tasks parked elsewhere end the same way when they are next resumed.
  left.clear();
}

asio::any_io_executor worker_strand(Runtime& runtime) {
  return asio::make_strand(runtime::io_context(runtime));
}

asio::any_io_executor task_executor(Runtime& runtime) {
  HostLoop* loop = HostLoop::current();
  if (loop != nullptr) {
    std::shared_ptr<Runtime> hosted = loop->runtime();
    if (hosted.get() == &runtime) {
      return detail::HostLoopExecutor(loop->shared_from_this());
    }
  }
  return worker_strand(runtime);
}

}  // namespace vornek::runtime
