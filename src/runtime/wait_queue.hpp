#pragma once
// The one place where tasks park: every awaiting primitive of the runtime (task joins, channels,
// oneshot, broadcast, mutex, semaphore, reader-writer lock) keeps its waiters in a WaitQueue and
// parks them with park(). Cancellation therefore reaches every wait the same way: the parked
// task's cancellation slot takes its waiter out of the queue and resumes it with
// asio::error::operation_aborted, thrown as std::system_error.
//
// A primitive derives its shared state from WaitQueue and guards that state with the queue's
// mutex. Waking happens in two steps: under the lock the primitive decides who goes on (handing
// over permits or the lock where order matters), collecting them in a Wakeups list; after the
// lock is released the list resumes them, each on its own executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime::detail {

class WaitQueue;

//! What park() leaves with a waiter to resume its coroutine (true: cancelled): a callable kept in
//! place, in the waiter, so that parking allocates nothing. Made and run in wait_queue.cpp. Move
//! it out of the waiter with take() before running it: once resumed, the coroutine (and with it
//! the waiter) may go away on another thread.
class Resumption {
 public:
  static constexpr std::size_t kCapacity = 112;

  Resumption() = default;
  ~Resumption() { reset(); }
  Resumption(const Resumption&) = delete;
  Resumption& operator=(const Resumption&) = delete;

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  //! Stores `fn`; this must be empty.
  template <class F>
  void emplace(F&& fn) {
    using Fn = std::decay_t<F>;
    static_assert(sizeof(Fn) <= kCapacity && alignof(Fn) <= alignof(std::max_align_t));
    static constexpr Ops ops{
        [](void* to, void* from) noexcept {
          ::new (to) Fn(std::move(*static_cast<Fn*>(from)));
          static_cast<Fn*>(from)->~Fn();
        },
        [](void* self, bool cancelled) { (*static_cast<Fn*>(self))(cancelled); },
        [](void* self) noexcept { static_cast<Fn*>(self)->~Fn(); },
    };
    ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
    ops_ = &ops;
  }
  //! Moves what `from` holds into this (which must be empty), leaving `from` empty.
  void take(Resumption& from) noexcept {
    if (!from.ops_) return;
    from.ops_->move(storage_, from.storage_);
    ops_ = std::exchange(from.ops_, nullptr);
  }
  //! Runs the callable once, then destroys it.
  void operator()(bool cancelled) {
    const Ops* ops = ops_;
    ops->run(storage_, cancelled);
    reset();
  }
  //! Destroys the callable unrun.
  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }

 private:
  struct Ops {
    void (*move)(void* to, void* from) noexcept;
    void (*run)(void* self, bool cancelled);
    void (*destroy)(void* self) noexcept;
  };
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
  const Ops* ops_ = nullptr;
};

//! One parked coroutine. Lives in the frame of the coroutine that waits; the queue links it
//! while it waits. The primitive reads and writes it only under the queue's lock.
struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  std::uint64_t value = 0;   //!< primitive-defined: permits wanted, read position, reader/writer
  std::uint8_t outcome = 0;  //!< primitive-defined: what it was woken with
  //! Set by park(): resumes the coroutine (true: cancelled). Run once, never under the lock.
  Resumption resume;
  //! The list of the context's parked waiters (context_life.hpp), under its mutex: set while
  //! listed there, with the queue the waiter is parked on.
  Waiter* life_prev = nullptr;
  Waiter* life_next = nullptr;
  std::shared_ptr<WaitQueue> life_queue;
};

//! Waiters taken out of their queue under its lock, resumed once the lock is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  //! Resumes whatever is still listed: declare the list before the lock guard.
  ~Wakeups() { run(); }

  void add(Waiter& waiter) noexcept;
  //! Resumes the listed waiters; call only without the queue's lock.
  void run() noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue() = default;

  //! Guards the queue and the state of the primitive built on it.
  mutable std::mutex mutex;

  // The rest requires `mutex` to be held.

  bool has_waiters() const noexcept { return head_ != nullptr; }
  std::size_t waiter_count() const noexcept { return count_; }
  //! The longest-waiting waiter, or null.
  Waiter* front() const noexcept { return head_; }
  //! Takes `waiter` out of the queue and lists it for resumption.
  void wake(Waiter& waiter, Wakeups& out) noexcept;
  void wake_all(Wakeups& out) noexcept;

  void push_back(Waiter& waiter) noexcept;
  void remove(Waiter& waiter) noexcept;

  //! Whether `waiter`, about to park, may go on at once. A primitive that hands things out
  //! (permits, the lock) hands them to `waiter` here when it returns true.
  virtual bool ready(Waiter& waiter) = 0;
  //! `waiter` just left the queue because its wait was cancelled. A primitive that serves in
  //! order wakes here the waiters that the departed one was holding back.
  virtual void cancelled(Waiter& /*waiter*/, Wakeups& /*out*/) {}

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t count_ = 0;
};

//! Parks the calling coroutine on `queue` until the primitive wakes it. `queue->ready(waiter)` is
//! asked first, under the lock, so that nothing is missed between the caller's own check and the
//! wait. When the coroutine is cancelled while parked, the waiter leaves the queue, was handed
//! nothing, and std::system_error(asio::error::operation_aborted) is thrown.
//!
//! The task must run on a strand (tasks of spawn() do): cancellation is delivered there.
Awaitable<void> park(std::shared_ptr<WaitQueue> queue, Waiter& waiter);
//! The same for a caller that has just found the primitive not ready: parks without a first
//! check of its own, and so without a coroutine frame of its own. Nothing is missed: whether the
//! waiter may go on is still asked under the lock before it is queued (it is then resumed
//! through its executor).
Awaitable<void> park_unready(std::shared_ptr<WaitQueue> queue, Waiter& waiter);
//! The same for a plain thread: blocks it until the primitive wakes the waiter. Not cancellable.
//! For blocking-pool threads and threads outside the runtime only: a runtime worker parked here
//! would stop every task of its strand, the one that would wake it perhaps among them.
void park_thread(const std::shared_ptr<WaitQueue>& queue, Waiter& waiter);

}  // namespace vornek::runtime::detail
