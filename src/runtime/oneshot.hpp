#pragma once
// A one-shot channel: one value (or nothing) goes from a sender to a receiver, across threads.
//
// The sender delivers at most once; dropping it undelivered closes the channel, and the
// receiver then sees "closed" instead of a value. The receiver either blocks in wait(),
// registers a callback with on_ready(), which runs on the delivering thread (or at once,
// when the outcome is already known), or awaits recv() from a task.
//
// This header stays free of Asio: recv() is a template whose body is compiled only where it is
// awaited, by files that include <asio/awaitable.hpp> anyway (see asio_fwd.hpp).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime {

namespace detail {

// The wait queue (whose mutex guards the rest) holds tasks awaiting recv().
template <class T>
struct OneshotState final : WaitQueue {
  bool ready(Waiter&) override { return done; }

  std::condition_variable ready_cv;
  std::optional<T> value;
  bool done = false;  // a value arrived or the sender went away
  std::move_only_function<void(std::optional<T>)> on_ready;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  //! Delivers the value. Returns false (and drops the value) when the receiver is gone.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  //! True while a receiver can still take the value.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close() {
    if (state_) finish(std::nullopt);
  }

  bool finish(std::optional<T> outcome) {
    auto state = std::move(state_);
    if (!state) return false;
    std::move_only_function<void(std::optional<T>)> callback;
    detail::Wakeups receivers;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) return false;
      state->done = true;
      if (state->on_ready) {
        callback = std::move(state->on_ready);
      } else {
        state->value = std::move(outcome);
      }
      state->wake_all(receivers);
    }
    if (callback) {
      callback(std::move(outcome));
    } else {
      state->ready_cv.notify_all();
    }
    receivers.run();
    return true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped = std::move(state_->value);
  }

  //! Blocks until the value arrives (returned) or the sender is dropped (nullopt).
  std::optional<T> wait() {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->ready_cv.wait(lock, [&] { return state->done; });
    state->receiver_alive = false;
    return std::move(state->value);
  }

  //! Awaits the value (returned) or the sender's end (nullopt) from a task. Cancel-safe: when
  //! the awaiting task is cancelled, the receiver keeps its place and can still receive.
  Awaitable<std::optional<T>> recv() { return receive(state_); }

  //! Calls `callback` once with the outcome: on the sending thread when it arrives later, on
  //! this thread when it is already there.
  void on_ready(std::move_only_function<void(std::optional<T>)> callback) {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (!state->done) {
      state->on_ready = std::move(callback);
      return;
    }
    state->receiver_alive = false;
    std::optional<T> value = std::move(state->value);
    lock.unlock();
    callback(std::move(value));
  }

 private:
  static Awaitable<std::optional<T>> receive(std::shared_ptr<detail::OneshotState<T>> state) {
    std::optional<T> value;
    if (!take_if_done(*state, value)) {
      detail::Waiter waiter;
      co_await detail::park_unready(state, waiter);
      take_if_done(*state, value);
    }
    co_return value;
  }

  // Takes the outcome when it is there (a closed sender leaves none): true then.
  static bool take_if_done(detail::OneshotState<T>& state, std::optional<T>& value) {
    std::lock_guard lock(state.mutex);
    if (!state.done) return false;
    state.receiver_alive = false;
    value = std::move(state.value);
    state.value.reset();
    return true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vornek::runtime
