#pragma once
// A counting semaphore for tasks that serves waiters strictly in arrival order: a waiter that
// wants more permits than are free holds back everyone who came after it, even those whose
// smaller requests would fit, so that large requests are never starved. A cancelled waiter
// leaves the line and those behind it move up.

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"

namespace vornek::runtime {

namespace detail {
struct SemaphoreState;
}

//! Permits taken from a Semaphore; returned when destroyed. May outlive the Semaphore object.
class SemaphorePermit {
 public:
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  //! Returns the permits now.
  void release() noexcept;
  //! Keeps the permits out of the semaphore for good.
  void forget() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  //! Waits for `count` permits, behind everyone who asked before. Error::semaphore_closed once
  //! closed. Cancellable: a cancelled acquire() takes nothing.
  Awaitable<std::expected<SemaphorePermit, Error>> acquire(std::size_t count = 1) const;
  //! acquire() blocking the calling thread, not cancellable. For a blocking-pool thread (or one
  //! outside the runtime), never a runtime worker: the worker would stall its tasks.
  std::expected<SemaphorePermit, Error> acquire_blocking(std::size_t count = 1) const;
  //! The permits if they are free and nobody waits: else Error::no_permits (or
  //! Error::semaphore_closed).
  std::expected<SemaphorePermit, Error> try_acquire(std::size_t count = 1) const;
  //! Adds permits, serving waiters in order.
  void add_permits(std::size_t count) const;
  //! Fails every waiter and every later acquire with Error::semaphore_closed. Permits already
  //! handed out stay valid.
  void close() const;
  bool is_closed() const;
  std::size_t available_permits() const;
  //! Tasks waiting for permits.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace vornek::runtime
