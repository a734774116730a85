#pragma once
// A one-shot channel: one value (or nothing) goes from a sender to a receiver, across threads.
//
// The sender delivers at most once; dropping it undelivered closes the channel, and the
// receiver then sees "closed" instead of a value. The receiver either blocks in wait() or
// registers a callback with on_ready(), which runs on the delivering thread (or at once,
// when the outcome is already known).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornek::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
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
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) return false;
      state->done = true;
      if (state->on_ready) {
        callback = std::move(state->on_ready);
      } else {
        state->value = std::move(outcome);
      }
    }
    if (callback) {
      callback(std::move(outcome));
    } else {
      state->ready_cv.notify_all();
    }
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
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vornek::runtime
