#include "runtime/rw_lock.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

namespace {
// Waiter::value
constexpr std::uint64_t kReader = 0;
constexpr std::uint64_t kWriter = 1;

// The lock's word: who holds it, and whether anyone waits in the queue.
constexpr std::uint64_t kWriterHeld = 1;  // one writer holds it
constexpr std::uint64_t kQueued = 2;      // the queue is not empty
constexpr std::uint64_t kOneReader = 4;   // the readers holding it count in units of this

// What taking the lock adds to the word, when `word` lets `writer` in (the queued flag aside).
std::optional<std::uint64_t> admission(std::uint64_t word, bool writer) noexcept {
  if (writer) {
    if ((word & ~kQueued) != 0) return std::nullopt;
    return kWriterHeld;
  }
  if (word & kWriterHeld) return std::nullopt;
  return kOneReader;
}
}  // namespace

// Taking and releasing the lock while nobody waits are single compare-and-swaps on the word;
// the queue's mutex is taken only to queue a waiter and to serve the queue. The queued flag is
// set, under the mutex, in the same swap that finds the lock taken, and cleared once the queue
// is empty: a release that meets it serves the queue under the mutex, and a try that meets it
// fails, as the waiters that came first go first.
struct RwLockState final : WaitQueue {
  bool ready(Waiter& waiter) override {
    if (has_waiters()) return false;  // the flag is set already
    const bool writer = waiter.value == kWriter;
    std::uint64_t word = state.load(std::memory_order_relaxed);
    for (;;) {
      if (auto add = admission(word, writer)) {
        if (state.compare_exchange_weak(word, word + *add, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return true;
        }
      } else if (state.compare_exchange_weak(word, word | kQueued, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
        return false;
      }
    }
  }

  void cancelled(Waiter&, Wakeups& out) override { serve(out); }

  // Takes the lock for `writer` without waiting, when nobody is queued and it is free enough.
  bool try_take(bool writer) noexcept {
    std::uint64_t word = state.load(std::memory_order_relaxed);
    for (;;) {
      if (word & kQueued) return false;
      auto add = admission(word, writer);
      if (!add) return false;
      if (state.compare_exchange_weak(word, word + *add, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  // Admits waiters from the front until one does not fit: a run of readers, or one writer.
  // Called with the mutex held.
  void serve(Wakeups& out) noexcept {
    while (Waiter* waiter = front()) {
      const bool writer = waiter->value == kWriter;
      std::uint64_t word = state.load(std::memory_order_relaxed);
      bool admitted = false;
      for (;;) {
        auto add = admission(word, writer);
        if (!add) break;
        if (state.compare_exchange_weak(word, word + *add, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          admitted = true;
          break;
        }
      }
      if (!admitted) break;
      wake(*waiter, out);
    }
    if (!has_waiters()) state.fetch_and(~kQueued, std::memory_order_relaxed);
  }

  void release(bool exclusive) noexcept {
    const std::uint64_t held = exclusive ? kWriterHeld : kOneReader;
    std::uint64_t word = state.load(std::memory_order_relaxed);
    while (!(word & kQueued)) {
      if (state.compare_exchange_weak(word, word - held, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    }
    Wakeups next;
    std::lock_guard lock(mutex);
    state.fetch_sub(held, std::memory_order_release);
    serve(next);
  }

  std::atomic<std::uint64_t> state{0};
};

namespace {

Awaitable<RwLockGuard> lock_rw(std::shared_ptr<RwLockState> state, bool exclusive) {
  Waiter waiter;
  waiter.value = exclusive ? kWriter : kReader;
  co_await park(state, waiter);
  co_return RwLockGuard(std::move(state), exclusive);
}

std::optional<RwLockGuard> try_lock_rw(const std::shared_ptr<RwLockState>& state, bool exclusive) {
  if (!state->try_take(exclusive)) return std::nullopt;
  return RwLockGuard(state, exclusive);
}

}  // namespace

}  // namespace detail

RwLockGuard& RwLockGuard::operator=(RwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void RwLockGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release(exclusive_);
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

Awaitable<RwLockGuard> RwLock::read() const {
  return detail::lock_rw(state_, false);
}
Awaitable<RwLockGuard> RwLock::write() const {
  return detail::lock_rw(state_, true);
}
std::optional<RwLockGuard> RwLock::try_read() const {
  return detail::try_lock_rw(state_, false);
}
std::optional<RwLockGuard> RwLock::try_write() const {
  return detail::try_lock_rw(state_, true);
}

std::size_t RwLock::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace vornek::runtime
