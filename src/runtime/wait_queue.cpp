#include "runtime/wait_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/context_life.hpp"
#include "runtime/host_loop_executor.hpp"

namespace vornek::runtime::detail {

void Wakeups::add(Waiter& waiter) noexcept {
  waiter.next = nullptr;
  if (tail_) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

void Wakeups::run() noexcept {
  while (head_) {
    Waiter* waiter = head_;
    head_ = waiter->next;
    if (!head_) tail_ = nullptr;
    // Once resumed the waiter's frame may go away on another thread: touch it no more.
    Resumption resume;
    resume.take(waiter->resume);
    resume(false);
  }
}

void WaitQueue::push_back(Waiter& waiter) noexcept {
  waiter.prev = tail_;
  waiter.next = nullptr;
  if (tail_) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  waiter.queued = true;
  ++count_;
}

void WaitQueue::remove(Waiter& waiter) noexcept {
  if (!waiter.queued) return;
  if (waiter.prev) {
    waiter.prev->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next) {
    waiter.next->prev = waiter.prev;
  } else {
    tail_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
  waiter.queued = false;
  --count_;
}

void WaitQueue::wake(Waiter& waiter, Wakeups& out) noexcept {
  remove(waiter);
  out.add(waiter);
}

void WaitQueue::wake_all(Wakeups& out) noexcept {
  while (head_) wake(*head_, out);
}

namespace {

using Handler = asio::detail::awaitable_handler<asio::any_io_executor, std::error_code>;

// What a resumption needs: the coroutine's handler and a claim on its executor's work, so that a
// context run until it has no more work does not return while a task is parked. A host loop's
// executor counts no work (its host runs it, not the context), so its tasks hold no claim.
struct Parked {
  Handler handler;
  asio::any_io_executor work;
};

// Leaves in `waiter` what resumes the coroutine of `handler`.
void set_resume(Handler handler, Waiter& waiter, std::shared_ptr<ContextLife> life) {
  auto executor = asio::get_associated_executor(handler);
  asio::any_io_executor work;
  if (host_loop_target(executor) == nullptr)
    work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  Parked parked{std::move(handler), std::move(work)};
  waiter.resume.emplace([parked = std::move(parked), waiter = &waiter,
                         life = std::move(life)](bool cancelled) mutable {
    std::optional<PostPass> pass;
    {
      std::lock_guard lock(life->mutex);
      life->unlist_parked(*waiter);
      if (!life->alive) {
        // The context is shutting down or gone: destroying the handler would post to it. Leak
        // the frame instead (see context_life.hpp).
        new Parked(std::move(parked));
        return;
      }
      pass.emplace(*life);
    }
    auto executor = asio::get_associated_executor(parked.handler);
    auto resume = [parked = std::move(parked), cancelled]() mutable {
      std::error_code ec;
      if (cancelled) ec = asio::error::operation_aborted;
      std::move(parked.handler)(ec);
    };
    if (const HostLoopExecutor* hosted = host_loop_target(executor)) {
      hosted->post(std::move(resume));
    } else {
      asio::post(executor, std::move(resume));
    }
  });
}

void start_park(const std::shared_ptr<WaitQueue>& queue, Waiter& waiter, Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto life = context_life_of(executor);
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Installed before the waiter is queued: a wake-up from another thread right after queueing
  // posts the resumption, which clears the slot on this task's strand, after this returns.
  if (slot.is_connected()) {
    slot.assign([queue, &waiter](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      Wakeups others;
      Resumption resume;
      {
        std::lock_guard lock(queue->mutex);
        // Already woken: it was handed what it waited for, and its resumption is on the way.
        if (!waiter.queued) return;
        queue->remove(waiter);
        queue->cancelled(waiter, others);
        resume.take(waiter.resume);
      }
      others.run();
      resume(true);
    });
  }
  // Registered before it is queued, while nobody else knows of it: once queued, it may be
  // resumed (and unregistered) at any moment. Not under the queue's lock, which would order
  // queue before life where aborting a task orders life before the task's queue.
  {
    std::lock_guard lock(life->mutex);
    if (life->alive) life->list_parked(waiter, queue);
  }
  // Set before the waiter is queued: nobody else reads it until then.
  set_resume(std::move(handler), waiter, std::move(life));
  Resumption resume_now;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->ready(waiter)) {
      resume_now.take(waiter.resume);
    } else {
      queue->push_back(waiter);
    }
  }
  if (resume_now) resume_now(false);
}

}  // namespace

Awaitable<void> park(std::shared_ptr<WaitQueue> queue, Waiter& waiter) {
  {
    std::lock_guard lock(queue->mutex);
    if (queue->ready(waiter)) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&queue, &waiter](Handler handler) { start_park(queue, waiter, std::move(handler)); },
      asio::use_awaitable);
}

Awaitable<void> park_unready(std::shared_ptr<WaitQueue> queue, Waiter& waiter) {
  // The initiation is copied into the operation's frame, which lives until the coroutine is
  // resumed: the queue stays alive with it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [queue = std::move(queue), &waiter](Handler handler) {
        start_park(queue, waiter, std::move(handler));
      },
      asio::use_awaitable);
}

void park_thread(const std::shared_ptr<WaitQueue>& queue, Waiter& waiter) {
  // The resumption runs on the waking thread after the waiter has left the queue; it may outlive
  // this frame by a moment (the waker still notifying), so what it signals is shared.
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  waiter.resume.emplace([wake](bool) {
    std::lock_guard lock(wake->mutex);
    wake->woken = true;
    wake->cv.notify_one();
  });
  {
    std::lock_guard lock(queue->mutex);
    if (queue->ready(waiter)) {
      waiter.resume.reset();
      return;
    }
    queue->push_back(waiter);
  }
  std::unique_lock lock(wake->mutex);
  wake->cv.wait(lock, [&] { return wake->woken; });
}

}  // namespace vornek::runtime::detail
