#include "common/work_sharing.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/usable_cores.hpp"

namespace vornek::common {
namespace {

// One call's loop. It lives on the calling thread's stack: the call leaves only when no helper
// is inside it any more, and none can enter once it is off the queue.
struct Job {
  std::size_t count;
  void (*run)(void*, std::size_t);
  void* body;
  std::size_t wanted;  // helpers it may still take; guarded by the pool's mutex
  std::size_t inside = 0;  // helpers taking its items now; guarded by the pool's mutex
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure{};  // the first thrown; guarded by the pool's mutex

  // Takes and runs items until none is left (or one has thrown).
  void take_items(std::mutex& mutex) noexcept {
    for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        run(body, index);
      } catch (...) {
        next.store(count, std::memory_order_relaxed);
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};

class Pool {
 public:
  // Never destroyed: its threads stay parked at exit, as nothing waits for them.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void share(Job& job) {
    std::size_t wakes = 0;
    {
      std::lock_guard lock(mutex_);
      grow(job.wanted);
      job.wanted = std::min(job.wanted, threads_);
      wakes = job.wanted;
      if (wakes > 0) queue_.push_back(&job);
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    // One wake-up per helper wanted: a thread woken for nothing finds the queue empty and parks.
    for (std::size_t i = 0; i < wakes; ++i) work_.notify_one();
    job.take_items(mutex_);
    std::unique_lock lock(mutex_);
    std::erase(queue_, &job);  // no helper comes in after this
    queued_.store(queue_.size(), std::memory_order_relaxed);
    left_.wait(lock, [&] { return job.inside == 0; });
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  // With the lock held: starts threads until there are `wanted` (within the cores).
  void grow(std::size_t wanted) {
    const std::size_t limit = work_sharing_helpers();
    while (threads_ < std::min(wanted, limit)) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::system_error&) {
        return;  // no thread to be had: the calls go on with those there are
      }
      ++threads_;
    }
  }

  void serve() {
    pthread_setname_np(pthread_self(), "vornek.share");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        lock.unlock();
        linger();
        lock.lock();
      }
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job& job = *queue_.front();
      if (--job.wanted == 0) queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++job.inside;
      lock.unlock();
      job.take_items(mutex_);
      lock.lock();
      if (--job.inside == 0) left_.notify_all();
    }
  }

  // Watches the queue for a while before parking: a caller that shares loop after loop (a batch
  // after a batch) finds its helpers awake, without a wake-up each time.
  void linger() {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

  static constexpr std::chrono::microseconds kLinger{200};

  std::mutex mutex_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<Job*> queue_;
  std::size_t threads_ = 0;
};

}  // namespace

std::size_t work_sharing_helpers() {
  return static_cast<std::size_t>(usable_cores()) - 1;
}

namespace detail {

void share_work(std::size_t count, std::size_t helpers, void (*run)(void*, std::size_t),
                void* body) {
  // Helpers beyond the items would find nothing to take.
  helpers = std::min(helpers, count > 0 ? count - 1 : 0);
  Job job{count, run, body, helpers};
  if (helpers == 0) {
    std::mutex unshared;
    job.take_items(unshared);
    if (job.failure) std::rethrow_exception(job.failure);
    return;
  }
  Pool::instance().share(job);
}

}  // namespace detail
}  // namespace vornek::common
