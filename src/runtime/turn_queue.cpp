#include "runtime/turn_queue.hpp"

#include <asio/awaitable.hpp>

#include <mutex>
#include <unordered_set>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

// A waiter's value is its turn's number. Turns are numbered from 0 in the order taken.
struct TurnQueueState final : WaitQueue {
  // A turn goes on once the line has reached it (or passed it: a turn that ended while its wait
  // was being set up must not wait for good).
  bool ready(Waiter& waiter) override { return waiter.value <= serving; }

  // Ends turn `number`. The line moves on only when the turn at its head ends; a later turn that
  // ends first is passed over when the line gets to it.
  void end(std::uint64_t number) noexcept {
    Wakeups next;
    std::lock_guard lock(mutex);
    if (number != serving) {
      ended_early.insert(number);
      return;
    }
    ++serving;
    while (ended_early.erase(serving) != 0) ++serving;
    Waiter* waiter = front();
    while (waiter != nullptr) {
      Waiter* after = waiter->next;
      if (waiter->value <= serving) wake(*waiter, next);
      waiter = after;
    }
  }

  // Guarded by mutex.
  std::uint64_t taken = 0;    // turns handed out so far
  std::uint64_t serving = 0;  // the turn at the head of the line
  std::unordered_set<std::uint64_t> ended_early;
};

namespace {

Awaitable<void> wait_for_turn(std::shared_ptr<TurnQueueState> state, std::uint64_t number) {
  if (!state) co_return;
  Waiter waiter;
  waiter.value = number;
  co_await park(state, waiter);
}

}  // namespace

}  // namespace detail

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    number_ = other.number_;
  }
  return *this;
}

Awaitable<void> Turn::wait() const {
  return detail::wait_for_turn(state_, number_);
}

void Turn::release() noexcept {
  if (auto state = std::move(state_)) state->end(number_);
}

TurnQueue::TurnQueue() : state_(std::make_shared<detail::TurnQueueState>()) {}

Turn TurnQueue::take() const {
  std::lock_guard lock(state_->mutex);
  return Turn(state_, state_->taken++);
}

}  // namespace vornek::runtime
