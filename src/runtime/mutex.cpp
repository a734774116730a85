#include "runtime/mutex.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

// The lock's word says whether it is held, and whether tasks may be waiting for it: taking a
// free lock and giving one back that nobody waits for are one atomic operation each, without the
// queue's lock (the driver of JavaScript's model loads takes and gives back the registry's at
// every step). Tasks queue only under the queue's lock, after marking the word, so an unlock
// that finds the mark goes the slow way and hands the lock to the longest waiter.
struct MutexState final : WaitQueue {
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kHeldWithWaiters = 2;

  bool try_take() noexcept {
    std::uint32_t expected = kFree;
    return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed);
  }

  // Under the queue's lock: takes the lock when it is free and nobody waits (a woken waiter owns
  // it), else marks it waited for before the waiter queues.
  bool ready(Waiter&) override {
    if (has_waiters()) return false;
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint32_t next = seen == kFree ? kHeld : kHeldWithWaiters;
      if (word.compare_exchange_weak(seen, next, std::memory_order_acquire,
                                     std::memory_order_relaxed))
        return next == kHeld;
    }
  }

  void unlock() noexcept {
    std::uint32_t expected = kHeld;
    if (word.compare_exchange_strong(expected, kFree, std::memory_order_release,
                                     std::memory_order_relaxed))
      return;
    Wakeups next;
    std::lock_guard lock(mutex);
    if (Waiter* waiter = front()) {
      wake(*waiter, next);  // stays held: handed over
      if (!has_waiters()) word.store(kHeld, std::memory_order_relaxed);
    } else {
      word.store(kFree, std::memory_order_release);  // its waiters were cancelled
    }
  }

  std::atomic<std::uint32_t> word{kFree};
};

namespace {

Awaitable<MutexGuard> lock_mutex(std::shared_ptr<MutexState> state) {
  Waiter waiter;
  co_await park(state, waiter);
  co_return MutexGuard(std::move(state));
}

}  // namespace

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->unlock();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Awaitable<MutexGuard> Mutex::lock() const {
  return detail::lock_mutex(state_);
}

MutexGuard Mutex::lock_blocking() const {
  detail::Waiter waiter;
  detail::park_thread(state_, waiter);
  return MutexGuard(state_);
}

std::optional<MutexGuard> Mutex::try_lock() const {
  if (!state_->try_take()) return std::nullopt;
  return MutexGuard(state_);
}

bool Mutex::try_take() const noexcept {
  return state_->try_take();
}

void Mutex::give_back() const noexcept {
  state_->unlock();
}

bool Mutex::is_locked() const {
  return state_->word.load(std::memory_order_acquire) != detail::MutexState::kFree;
}

std::size_t Mutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace vornek::runtime
