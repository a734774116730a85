#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/usable_cores.hpp"
#include "runtime/hand_overs.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::runtime {

RuntimeOptions RuntimeOptions::from_environment() {
  RuntimeOptions options;
  // One worker per core the process may run on: under taskset or a container's cpuset, a
  // worker per core of the machine would crowd the few allowed cores and run its parallel work
  // one share after another.
  options.worker_threads = static_cast<std::size_t>(common::usable_cores());
  if (const char* text = std::getenv("VORNEK_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long count = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && count > 0 && count <= 4096) options.worker_threads = count;
  }
  return options;
}

namespace {

// Blocking threads are detached: each holds the shared state, so a thread that is still busy
// when the runtime shuts down finishes its task and ends without anyone waiting for it.
struct BlockingPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;

  BlockingPool(std::size_t max, std::chrono::milliseconds keep)
      : max_threads(max), keep_alive(keep) {}

  static void run(const std::shared_ptr<BlockingPool>& pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
      if (pool->stopping) break;
      if (pool->queue.empty()) {
        ++pool->idle;
        bool woke = pool->wake.wait_for(lock, pool->keep_alive,
                                        [&] { return pool->stopping || !pool->queue.empty(); });
        --pool->idle;
        if (!woke) break;  // idle for the whole keep-alive
        continue;
      }
      Task task = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task that throws ends only itself; the thread goes on with the next one.
      }
      task = nullptr;  // destroy captures outside the lock too
      lock.lock();
    }
    --pool->threads;
  }
};

}  // namespace

// The runtime whose worker this thread is; empty on every other thread.
thread_local std::weak_ptr<Runtime> current_runtime_of_thread;

struct Runtime::Impl {
  asio::io_context io{};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking;
  std::atomic<bool> shut_down{false};
  std::mutex stops_mutex;
  std::vector<Task> stops;  // guarded by stops_mutex; run and emptied at shutdown
  bool stopped = false;     // guarded by stops_mutex
};

asio::io_context& io_context(Runtime& runtime) {
  return runtime.impl().io;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(
    const RuntimeOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->blocking = std::make_shared<BlockingPool>(
      std::max<std::size_t>(1, options.max_blocking_threads), options.blocking_keep_alive);
  // The last owner may be a task on one of the runtime's own workers; destroying the runtime
  // there would free the io_context under that worker's feet, so that destruction moves to a
  // thread of its own.
  std::shared_ptr<Runtime> runtime(new Runtime(std::move(impl)), [](Runtime* r) {
    if (r->on_worker_thread()) {
      try {
        std::thread([r] { delete r; }).detach();
      } catch (...) {
        // No thread to destroy it on: leave the stopped runtime behind.
      }
      return;
    }
    delete r;
  });
  Impl& state = *runtime->impl_;
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.worker_threads); ++i) {
      state.workers.emplace_back([&io = state.io, self = std::weak_ptr<Runtime>(runtime)] {
        current_runtime_of_thread = self;
        // A task that throws ends only itself; the worker goes on with the next one.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    runtime->shutdown_background();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  shutdown_background();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
}

std::shared_ptr<Runtime> Runtime::current() {
  if (auto runtime = current_runtime_of_thread.lock()) return runtime;
  // A thread that hosts a loop of the runtime starts tasks there (host_loop.hpp).
  if (HostLoop* loop = HostLoop::current()) return loop->runtime();
  return nullptr;
}

bool Runtime::on_worker_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& worker : impl_->workers) {
    if (worker.get_id() == self) return true;
  }
  return false;
}

bool Runtime::spawn(Task task) {
  if (impl_->shut_down.load(std::memory_order_acquire)) return false;
  count_hand_over();
  asio::post(impl_->io, std::move(task));
  return true;
}

bool Runtime::spawn_blocking(Task task) {
  auto& pool = impl_->blocking;
  std::unique_lock lock(pool->mutex);
  if (pool->stopping) return false;
  count_hand_over();
  pool->queue.push_back(std::move(task));
  // Idle threads are counted until they wake, so the queue may already hold work for each of
  // them: start a thread whenever it holds more tasks than there are idle threads.
  if (pool->queue.size() <= pool->idle || pool->threads >= pool->max_threads) {
    pool->wake.notify_one();
    return true;
  }
  ++pool->threads;
  lock.unlock();
  try {
    std::thread([pool] { BlockingPool::run(pool); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard relock(pool->mutex);
    --pool->threads;  // the queued task waits for the next thread that starts
  }
  return true;
}

void Runtime::shutdown_background() {
  if (impl_->shut_down.exchange(true, std::memory_order_acq_rel)) return;
  impl_->guard.reset();
  impl_->io.stop();
  std::deque<Task> dropped;  // destroyed outside the lock: a task's captures may spawn again
  {
    std::lock_guard lock(impl_->blocking->mutex);
    impl_->blocking->stopping = true;
    dropped.swap(impl_->blocking->queue);
  }
  impl_->blocking->wake.notify_all();
  std::vector<Task> stops;
  {
    std::lock_guard lock(impl_->stops_mutex);
    impl_->stopped = true;
    stops.swap(impl_->stops);
  }
  for (Task& stop : stops) stop();
}

void Runtime::on_shutdown(Task stop) {
  {
    std::lock_guard lock(impl_->stops_mutex);
    if (!impl_->stopped) {
      impl_->stops.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

std::size_t Runtime::worker_count() const {
  return impl_->workers.size();
}
bool Runtime::is_shut_down() const {
  return impl_->shut_down.load(std::memory_order_acquire);
}

}  // namespace vornek::runtime
