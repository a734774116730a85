#pragma once
// A line of turns, served in the order they were taken. take() never waits, so a thread that
// must not wait (a JavaScript thread, at the call of a member) takes its place at once, and the
// task it starts waits for that place later: the tasks go in the order their places were taken,
// whatever order they start in. A runtime Mutex cannot give that: its line is the order in which
// the tasks arrive at lock().
//
// A turn ends when it is released or destroyed, whether or not anyone waited for it, so a task
// that never ran (or was cancelled) holds nobody up.

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

namespace detail {
struct TurnQueueState;
}

//! One place in a TurnQueue's line. Move-only; may outlive its queue.
class Turn {
 public:
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  //! Waits until every turn taken before this one has ended; at once for a turn that has ended.
  //! Cancellable: a cancelled wait keeps the place, which ends with the turn.
  Awaitable<void> wait() const;
  //! Ends the turn: the next one goes on once the turns before it have ended too.
  void release() noexcept;

 private:
  friend class TurnQueue;
  Turn(std::shared_ptr<detail::TurnQueueState> state, std::uint64_t number)
      : state_(std::move(state)), number_(number) {}

  std::shared_ptr<detail::TurnQueueState> state_;
  std::uint64_t number_ = 0;
};

class TurnQueue {
 public:
  TurnQueue();
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  //! The next place in line. Never waits; thread-safe.
  Turn take() const;

 private:
  std::shared_ptr<detail::TurnQueueState> state_;
};

}  // namespace vornek::runtime
