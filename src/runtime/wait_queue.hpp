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
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime::detail {

class WaitQueue;

//! One parked coroutine. Lives in the frame of the coroutine that waits; the queue links it
//! while it waits. The primitive reads and writes it only under the queue's lock.
struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  std::uint64_t value = 0;   //!< primitive-defined: permits wanted, read position, reader/writer
  std::uint8_t outcome = 0;  //!< primitive-defined: what it was woken with
  //! Set by park(): resumes the coroutine (true: cancelled). Called once, never under the lock.
  std::move_only_function<void(bool cancelled)> resume;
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

}  // namespace vornek::runtime::detail
