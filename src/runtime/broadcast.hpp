#pragma once
// A broadcast channel: every receiver gets every value sent after it subscribed.
//
// The channel keeps the last `capacity` values. A receiver that falls further behind than that
// loses the overwritten ones: its next recv() reports Error::lagged with how many it missed,
// once, and the one after that returns the oldest value still kept. Values are copied out to
// each receiver, so T must be copyable.
//
// Once every sender is gone, receivers get what is still kept for them and then
// Error::channel_closed. recv() is cancel-safe: a cancelled recv() consumes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

template <class T>
struct BroadcastState final : WaitQueue {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  // A waiter carries its receiver's next position.
  bool ready(Waiter& waiter) override { return waiter.value < written || senders == 0; }

  std::uint64_t oldest_kept() const noexcept { return written > capacity ? written - capacity : 0; }

  // Appends value number `written`: into a new slot until the ring has `capacity` of them (a
  // channel that carries few values never allocates them all), then over the oldest. What was
  // overwritten goes into `overwritten`.
  void put(T value, std::optional<T>& overwritten) {
    if (ring.size() < capacity) {
      if (ring.size() == ring.capacity()) {
        ring.reserve(std::min(capacity, std::max<std::size_t>(8, 2 * ring.size())));
      }
      ring.emplace_back(std::move(value));
    } else {
      auto& slot = ring[written % capacity];
      overwritten = std::move(slot);
      slot.emplace(std::move(value));
    }
    ++written;
  }

  const std::size_t capacity;
  // Guarded by mutex.
  std::vector<std::optional<T>> ring;  // value number n lives at n % capacity
  std::uint64_t written = 0;           // values sent so far
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { leave(); }

  //! Sends `value` to every current receiver and returns how many there are. With no receiver
  //! the value is dropped and Error::channel_closed returned.
  std::expected<std::size_t, Error> send(T value) const {
    detail::Wakeups receivers;
    std::optional<T> overwritten;  // destroyed after the lock
    std::size_t count = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return std::unexpected(Error::channel_closed());
      state_->put(std::move(value), overwritten);
      count = state_->receivers;
      state_->wake_all(receivers);
    }
    receivers.run();
    return count;
  }

  //! A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->written);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void leave() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups receivers;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->wake_all(receivers);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  //! The next value; Error::lagged once after values were missed; Error::channel_closed once
  //! every sender is gone and nothing is left for this receiver. The receiver must stay in
  //! place while the recv() is pending. Cancel-safe.
  Awaitable<std::expected<T, Error>> recv() { return receive(state_, &next_); }

  //! The same without waiting: Error::channel_empty when nothing is there yet.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_, next_);
  }

  //! A new receiver that gets the values sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->written);
  }

 private:
  static std::expected<T, Error> take_locked(detail::BroadcastState<T>& state,
                                             std::uint64_t& next) {
    const std::uint64_t oldest = state.oldest_kept();
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(Error::lagged(missed));
    }
    if (next < state.written) {
      std::expected<T, Error> value(std::in_place, *state.ring[next % state.capacity]);
      ++next;
      return value;
    }
    return std::unexpected(state.senders == 0 ? Error::channel_closed() : Error::channel_empty());
  }

  static Awaitable<std::expected<T, Error>> receive(
      std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t* next) {
    for (;;) {
      detail::Waiter waiter;
      {
        std::lock_guard lock(state->mutex);
        std::expected<T, Error> taken = take_locked(*state, *next);
        if (taken || taken.error().kind() != Error::Kind::channel_empty) co_return taken;
        waiter.value = *next;
      }
      co_await detail::park(state, waiter);
    }
  }

  void leave() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // number of the next value this receiver takes
};

//! A new broadcast channel keeping the last `capacity` values (at least one).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(1, capacity));
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace vornek::runtime
