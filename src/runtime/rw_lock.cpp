#include "runtime/rw_lock.hpp"

#include <asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

namespace {
// Waiter::value
constexpr std::uint64_t kReader = 0;
constexpr std::uint64_t kWriter = 1;
}  // namespace

struct RwLockState final : WaitQueue {
  bool ready(Waiter& waiter) override { return !has_waiters() && admit(waiter); }

  void cancelled(Waiter&, Wakeups& out) override { serve(out); }

  // Lets `waiter` in when it fits with who holds the lock now.
  bool admit(const Waiter& waiter) noexcept {
    if (waiter.value == kWriter) {
      if (writer || readers > 0) return false;
      writer = true;
      return true;
    }
    if (writer) return false;
    ++readers;
    return true;
  }

  // Admits waiters from the front until one does not fit: a run of readers, or one writer.
  void serve(Wakeups& out) noexcept {
    while (Waiter* waiter = front()) {
      if (!admit(*waiter)) break;
      wake(*waiter, out);
    }
  }

  void release(bool exclusive) noexcept {
    Wakeups next;
    std::lock_guard lock(mutex);
    if (exclusive) {
      writer = false;
    } else {
      --readers;
    }
    serve(next);
  }

  // Guarded by mutex.
  std::size_t readers = 0;
  bool writer = false;
};

namespace {

Awaitable<RwLockGuard> lock_rw(std::shared_ptr<RwLockState> state, bool exclusive) {
  Waiter waiter;
  waiter.value = exclusive ? kWriter : kReader;
  co_await park(state, waiter);
  co_return RwLockGuard(std::move(state), exclusive);
}

std::optional<RwLockGuard> try_lock_rw(const std::shared_ptr<RwLockState>& state, bool exclusive) {
  std::lock_guard lock(state->mutex);
  Waiter probe;
  probe.value = exclusive ? kWriter : kReader;
  if (!state->ready(probe)) return std::nullopt;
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
