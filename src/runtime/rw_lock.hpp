#pragma once
// A fair reader-writer lock for tasks: any number of readers or one writer. Waiters are served
// in arrival order, so a writer that waits holds back the readers that arrive after it (they
// cannot keep it out forever by overlapping each other), and the readers queued behind a writer
// get in together once it is done.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

namespace detail {
struct RwLockState;
}

//! Shared or exclusive ownership of an RwLock; released when destroyed.
class RwLockGuard {
 public:
  RwLockGuard(std::shared_ptr<detail::RwLockState> state, bool exclusive)
      : state_(std::move(state)), exclusive_(exclusive) {}
  RwLockGuard(RwLockGuard&&) noexcept = default;
  RwLockGuard& operator=(RwLockGuard&& other) noexcept;
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;
  ~RwLockGuard() { unlock(); }

  bool exclusive() const noexcept { return exclusive_; }
  void unlock() noexcept;

 private:
  std::shared_ptr<detail::RwLockState> state_;
  bool exclusive_;
};

class RwLock {
 public:
  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  //! Shared ownership, after every writer that asked before. Cancellable.
  Awaitable<RwLockGuard> read() const;
  //! Exclusive ownership, after everyone who asked before. Cancellable.
  Awaitable<RwLockGuard> write() const;
  std::optional<RwLockGuard> try_read() const;
  std::optional<RwLockGuard> try_write() const;
  //! Tasks waiting for the lock.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace vornek::runtime
