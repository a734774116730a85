#pragma once
// An unbounded multi-producer, single-consumer channel between tasks (and plain threads, for
// sending).
//
// A channel may also be made with a capacity (channel_with_capacity): try_send then refuses a
// value while that many are buffered, without waiting, so that a producer that must never block
// can still not make the buffer grow without end. send() ignores the capacity.
//
// Senders are copied to get more producers. The receiver sees the end (nullopt) once every
// sender is gone or either side called close(), and only after it has received everything
// sent before that: closing stops new sends but never discards buffered values (Asio's own
// channel discards them). Dropping the receiver closes the channel for the senders and
// destroys what was still buffered.
//
// recv() is cancel-safe: a cancelled recv() takes nothing out of the channel. A receiver that
// takes values in batches waits with wait_for(count): a send wakes it only once the batch is
// there, not for each value.

#include <atomic>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"
#include "runtime/fifo.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

// void, spelled so that it depends on T: an Awaitable<void> in a member of the channel then
// needs Asio only where that member is used.
template <class T>
struct VoidFor {
  using type = void;
};

template <class T>
struct ChannelState final : WaitQueue {
  explicit ChannelState(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity(capacity) {}

  // A waiter's value is how many buffered values it waits for (0 counts as 1).
  bool ready(Waiter& waiter) override {
    return closed || (!buffer.empty() && buffer.size() >= waiter.value);
  }

  const std::size_t capacity;  // what try_send keeps the buffer to

  // Counted without the lock: senders are copied and dropped far more often than the last one
  // leaves, which alone takes the lock, to close the channel.
  std::atomic<std::size_t> senders = 1;

  // Guarded by mutex.
  Fifo<T> buffer;
  bool closed = false;  // by close(), the last sender leaving, or the receiver leaving

  // With the lock held: closes and lists the receivers to wake.
  void close_locked(Wakeups& out) {
    closed = true;
    wake_all(out);
  }

  // With the lock held, after a value was added: lists the receivers it completes.
  void wake_ready(Wakeups& out) {
    for (Waiter* waiter = front(); waiter != nullptr;) {
      Waiter* next = waiter->next;
      if (ready(*waiter)) wake(*waiter, out);
      waiter = next;
    }
  }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    // The copied sender keeps the count above zero: no lock needed to add this one.
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { leave(); }

  //! Queues `value` for the receiver, whatever the channel's capacity. Fails with
  //! Error::channel_closed (dropping the value) once the channel is closed or the receiver is
  //! gone.
  std::expected<void, Error> send(T value) const {
    detail::Wakeups receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::unexpected(Error::channel_closed());
      state_->buffer.push_back(std::move(value));
      state_->wake_ready(receivers);
    }
    receivers.run();
    return {};
  }

  //! Queues `value` unless the channel holds its capacity of values already: then fails with
  //! Error::channel_full, or with Error::channel_closed once the channel is closed or the
  //! receiver is gone. Never waits; a refused value is dropped.
  std::expected<void, Error> try_send(T value) const {
    detail::Wakeups receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::unexpected(Error::channel_closed());
      if (state_->buffer.size() >= state_->capacity) return std::unexpected(Error::channel_full());
      state_->buffer.push_back(std::move(value));
      state_->wake_ready(receivers);
    }
    receivers.run();
    return {};
  }

  //! Closes the channel for every sender; the receiver still gets what is buffered.
  void close() const {
    detail::Wakeups receivers;
    std::lock_guard lock(state_->mutex);
    state_->close_locked(receivers);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  void leave() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    // Each sender's sends come before its leaving; the last one to leave sees them all.
    if (state->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    detail::Wakeups receivers;
    std::lock_guard lock(state->mutex);
    state->close_locked(receivers);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { leave(); }

  //! The next value, or nullopt once the channel is closed and drained. Cancel-safe.
  Awaitable<std::optional<T>> recv() {
    return receive(state_, [] {});
  }

  //! recv() that runs `on_taken()` as soon as a value has left the channel, outside its lock and
  //! before the value is returned (a bounded channel gives its place back there); it must not
  //! throw. One coroutine, where a wrapper around recv() would add a frame that, holding the
  //! value twice more, outgrows the sizes Asio recycles.
  template <class OnTaken>
  Awaitable<std::optional<T>> recv_then(OnTaken on_taken) {
    return receive(state_, std::move(on_taken));
  }

  //! The next value without waiting: Error::channel_empty while the channel is open but empty,
  //! Error::channel_closed once it is closed and drained.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

  //! Returns once at least `count` values (at least one) are buffered, or the channel is closed;
  //! takes nothing out. Cancel-safe.
  Awaitable<typename detail::VoidFor<T>::type> wait_for(std::size_t count) {
    return await_count(state_, count);
  }

  //! Hands every value buffered right now (at most `limit`) to `take`, in order, without
  //! waiting; answers how many. `take` runs under the channel's lock: it must not use this
  //! channel.
  template <class F>
  std::size_t drain(F&& take, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (; count < limit && !state_->buffer.empty(); ++count) {
      take(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
    }
    return count;
  }

  //! Stops further sends; what is buffered can still be received.
  void close() {
    detail::Wakeups receivers;
    std::lock_guard lock(state_->mutex);
    state_->close_locked(receivers);
  }

  //! Values buffered right now.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  //! Whether the channel is closed (values may still be buffered).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  static std::expected<T, Error> take_locked(detail::ChannelState<T>& state) {
    if (state.buffer.empty()) {
      return std::unexpected(state.closed ? Error::channel_closed() : Error::channel_empty());
    }
    std::expected<T, Error> value(std::in_place, std::move(state.buffer.front()));
    state.buffer.pop_front();
    return value;
  }

  template <class OnTaken>
  static Awaitable<std::optional<T>> receive(std::shared_ptr<detail::ChannelState<T>> state,
                                             OnTaken on_taken) {
    for (;;) {
      std::optional<T> value;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty()) {
          value.emplace(std::move(state->buffer.front()));
          state->buffer.pop_front();
        } else {
          closed = state->closed;
        }
      }
      if (value) on_taken();
      if (value || closed) co_return value;
      detail::Waiter waiter;
      co_await detail::park_unready(state, waiter);
    }
  }

  static Awaitable<typename detail::VoidFor<T>::type> await_count(
      std::shared_ptr<detail::ChannelState<T>> state, std::size_t count) {
    detail::Waiter waiter;
    waiter.value = count;
    co_await detail::park(std::move(state), waiter);
  }

  void leave() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    Fifo<T> dropped;  // destroyed after the lock: a value may hold a sender of this channel
    std::lock_guard lock(state->mutex);
    state->closed = true;
    dropped.swap(state->buffer);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

//! A new channel: one sender (copy it for more) and the receiver.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

//! A new channel whose try_send holds at most `capacity` values buffered (0 refuses every one).
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> channel_with_capacity(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace vornek::runtime
