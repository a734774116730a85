#include "runtime/mutex.hpp"

#include <asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

struct MutexState final : WaitQueue {
  // Waiters queue only while the mutex is locked; a waiter that is woken owns it.
  bool ready(Waiter&) override {
    if (locked || has_waiters()) return false;
    locked = true;
    return true;
  }

  void unlock() noexcept {
    Wakeups next;
    std::lock_guard lock(mutex);
    if (Waiter* waiter = front()) {
      wake(*waiter, next);  // stays locked: handed over
    } else {
      locked = false;
    }
  }

  bool locked = false;  // guarded by mutex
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
  std::lock_guard lock(state_->mutex);
  detail::Waiter probe;
  if (!state_->ready(probe)) return std::nullopt;
  return MutexGuard(state_);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t Mutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace vornek::runtime
