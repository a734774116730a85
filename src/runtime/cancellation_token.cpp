/*
 * Keeps a cancelled flag and a map of callbacks behind each token, under one mutex. The first
 * cancel sets the flag and takes the whole map, then runs the callbacks unlocked. Child tokens and
 * awaiting coroutines are both built on on_cancel, so they follow the same path.
 */
#include "runtime/cancellation_token.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/oneshot.hpp"

namespace vornek::runtime {

namespace detail {

struct CancellationState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Destroyed with the child's state, which takes the child's callback out of the parent's map.
  CancellationToken::Registration parent;  // a child's link to its parent
};

}  // namespace detail

namespace {

void cancel_state(const std::shared_ptr<detail::CancellationState>& state) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    callbacks.swap(state->callbacks);
  }
  // Outside the lock: a callback may cancel other tokens or drop registrations of this one.
  for (auto& [id, callback] : callbacks) callback();
}

}  // namespace

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.state_.reset();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  reset();
}

void CancellationToken::Registration::reset() noexcept {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    // Finds nothing once cancel_state has swapped the map out, so a callback already taken may
    // still run after this returns.
    state->callbacks.erase(id_);
  }
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<detail::CancellationState>();
  std::weak_ptr<detail::CancellationState> weak = state;
  // The parent holds the child weakly, or its map would keep dropped children alive. If the parent
  // is already cancelled, the callback runs right here and the child starts out cancelled.
  state->parent = on_cancel([weak] {
    if (auto child = weak.lock()) cancel_state(child);
  });
  return CancellationToken(std::move(state));
}

void CancellationToken::cancel() const {
  cancel_state(state_);
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock that sets the flag, so a callback is either in the map that
    // cancel takes or run below, never lost.
    if (!state_->cancelled) {
      const std::uint64_t id = ++state_->next_id;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

Awaitable<void> CancellationToken::cancelled() const {
  auto [sender, receiver] = oneshot<bool>();
  // std::function needs a copyable closure, hence the shared sender. The registration stays in the
  // coroutine's frame, so abandoning the wait removes the callback.
  auto shared = std::make_shared<OneshotSender<bool>>(std::move(sender));
  auto registration = on_cancel([shared] { shared->send(true); });
  auto receiving = receiver.recv();
  (void)co_await std::move(receiving);
}

}  // namespace vornek::runtime
