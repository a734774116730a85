#pragma once
// An async mutex for tasks: lock() suspends the task instead of blocking its thread, so a task
// may hold it across awaits. Waiters get it in arrival order: unlocking hands it straight to the
// longest waiter, so a task that just arrived cannot overtake it.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

namespace detail {
struct MutexState;
}

//! Ownership of a locked Mutex; unlocks when destroyed. May outlive the Mutex object.
class MutexGuard {
 public:
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  //! Unlocks early; the guard then owns nothing.
  void unlock() noexcept;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  //! Waits for the lock. Cancellable: a cancelled lock() owns nothing.
  Awaitable<MutexGuard> lock() const;
  //! Blocks the calling thread until it holds the lock, in the same line as the tasks. For a
  //! blocking-pool thread (or one outside the runtime), never a runtime worker: the worker would
  //! stall its tasks, perhaps the holder's among them.
  MutexGuard lock_blocking() const;
  //! The lock if it is free and nobody waits for it.
  std::optional<MutexGuard> try_lock() const;
  //! Runs `body()` holding the lock, when it is free and nobody waits for it, and gives it back
  //! after: try_lock for a caller whose Mutex outlives the call, without a guard. False, with
  //! nothing run, when the lock is not free.
  template <class Body>
  bool try_run(Body&& body) const {
    if (!try_take()) return false;
    struct GiveBack {
      const Mutex& mutex;
      ~GiveBack() { mutex.give_back(); }
    } give_back{*this};
    std::forward<Body>(body)();
    return true;
  }
  bool is_locked() const;
  //! Tasks waiting for the lock.
  std::size_t waiters() const;

 private:
  bool try_take() const noexcept;
  void give_back() const noexcept;

  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace vornek::runtime
