#pragma once
// CancellationToken: a shared "stop" signal. Copies share one state; cancel() is idempotent and
// reaches every copy and every child token, while cancelling a child leaves its parent alone.
// A task awaits cancelled(), or registers a callback that runs once, on the cancelling thread
// (at once when the token is cancelled already); dropping the registration removes it.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

namespace detail {
struct CancellationState;
}

class CancellationToken {
 public:
  //! Removes its callback when dropped; one that a cancel() on another thread has taken already
  //! may still run, so a callback holds what it uses.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    void reset() noexcept;
    std::weak_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();

  //! A token cancelled with this one (or on its own).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  //! `callback` once the token is cancelled; at once, on this thread, when it is already.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;
  //! Completes once the token is cancelled.
  Awaitable<void> cancelled() const;
  //! Whether both are copies of one token.
  bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace vornek::runtime
