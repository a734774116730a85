/*
 * Keeps a count of free permits and a line of waiters under one mutex, and hands out move-only
 * permits that give their count back on release. ready() settles a request on the spot or leaves
 * it unmet, while serve() settles queued ones whenever permits return or a waiter is cancelled.
 * Either way the verdict travels in the waiter's outcome, which the acquiring function turns into
 * a permit or an error.
 */
#include "runtime/semaphore.hpp"

#include <asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

namespace {
// Waiter::outcome
constexpr std::uint8_t kGranted = 1;
constexpr std::uint8_t kClosed = 2;
}  // namespace

// A waiter's value is the number of permits it wants.
struct SemaphoreState final : WaitQueue {
  explicit SemaphoreState(std::size_t permits) : permits(permits) {}

  // True means settled, not granted: a closed semaphore also returns true, so callers must check
  // the outcome.
  bool ready(Waiter& waiter) override {
    if (closed) {
      waiter.outcome = kClosed;
      return true;
    }
    // Even a request that would fit is refused while others wait, or it would overtake them.
    if (has_waiters() || permits < waiter.value) return false;
    permits -= waiter.value;
    waiter.outcome = kGranted;
    return true;
  }

  // The waiter that left may have been the large request at the front, so those behind it may fit
  // now.
  void cancelled(Waiter&, Wakeups& out) override { serve(out); }

  // Hands permits to waiters from the front for as long as the front one's request fits.
  void serve(Wakeups& out) noexcept {
    // With 3 permits free and waiters wanting 2, 2 and 1, the first leaves 1, the second does not
    // fit, and the third stays queued behind it.
    while (Waiter* waiter = front()) {
      if (permits < waiter->value) break;
      permits -= waiter->value;
      waiter->outcome = kGranted;
      wake(*waiter, out);
    }
  }

  void release(std::size_t count) noexcept {
    // Declared before the lock, so it is destroyed after the mutex is released.
    Wakeups next;
    std::lock_guard lock(mutex);
    permits += count;
    serve(next);
  }

  // Guarded by mutex.
  std::size_t permits;
  bool closed = false;
};

namespace {

Awaitable<std::expected<SemaphorePermit, Error>> acquire_permits(
    std::shared_ptr<SemaphoreState> state, std::size_t count) {
  Waiter waiter;
  waiter.value = count;
  co_await park(state, waiter);
  if (waiter.outcome == kClosed) co_return std::unexpected(Error::semaphore_closed());
  co_return SemaphorePermit(std::move(state), count);
}

}  // namespace

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  // Emptying state_ first makes a second release, or the destructor after it, do nothing.
  if (auto state = std::move(state_)) state->release(std::exchange(count_, 0));
}

void SemaphorePermit::forget() noexcept {
  // Without the state, the destructor has nowhere to return the permits.
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Awaitable<std::expected<SemaphorePermit, Error>> Semaphore::acquire(std::size_t count) const {
  return detail::acquire_permits(state_, count);
}

std::expected<SemaphorePermit, Error> Semaphore::acquire_blocking(std::size_t count) const {
  detail::Waiter waiter;
  waiter.value = count;
  detail::park_thread(state_, waiter);
  if (waiter.outcome == detail::kClosed) return std::unexpected(Error::semaphore_closed());
  return SemaphorePermit(state_, count);
}

std::expected<SemaphorePermit, Error> Semaphore::try_acquire(std::size_t count) const {
  std::lock_guard lock(state_->mutex);
  detail::Waiter probe;
  probe.value = count;
  if (!state_->ready(probe)) return std::unexpected(Error::no_permits());
  if (probe.outcome == detail::kClosed) return std::unexpected(Error::semaphore_closed());
  // Moving a permit nulls its state, so destroying the moved-from temporary here does not lock the
  // held mutex again.
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) const {
  state_->release(count);
}

void Semaphore::close() const {
  detail::Wakeups waiters;
  std::lock_guard lock(state_->mutex);
  // Set under the same lock that empties the line, so no request can join in between.
  state_->closed = true;
  while (detail::Waiter* waiter = state_->front()) {
    waiter->outcome = detail::kClosed;
    state_->wake(*waiter, waiters);
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace vornek::runtime
