#pragma once
// The Asio executor of a host loop (host_loop.hpp), for the runtime's .cpp files that start or
// resume tasks on one. Its context is the runtime's io_context, so timers and I/O made with it
// live there and queue their completions to the loop. A blocking.possibly executor (the default,
// as for an io_context's own) runs a function at once when the host is running the loop on the
// calling thread; blocking.never always queues it.
//
// It stays within the inline storage of asio::any_io_executor (a shared pointer and a word):
// tasks convert and re-require their executor on every suspension, and a larger executor would
// cost a heap allocation each time.

#include <asio/detail/executor_function.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <typeinfo>
#include <utility>

#include "runtime/host_loop.hpp"

namespace vornek::runtime::detail {

class HostLoopExecutor {
 public:
  explicit HostLoopExecutor(std::shared_ptr<HostLoop> loop, bool never_blocks = false) noexcept
      : loop_(std::move(loop)), never_blocks_(never_blocks) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return loop_->io_context();
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocks_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  HostLoopExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return HostLoopExecutor(loop_, true);
  }
  HostLoopExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return HostLoopExecutor(loop_, false);
  }

  const HostLoop& loop() const noexcept { return *loop_; }

  //! What asio::post(*this, f) comes to, without the conversions of a type-erased executor on
  //! the way there: `f` is queued to the loop.
  template <class Function>
  void post(Function&& f) const {
    loop_->post(
        Task(asio::detail::executor_function(std::forward<Function>(f), std::allocator<void>())));
  }

  template <class Function>
  void execute(Function&& f) const {
    if (never_blocks_) {
      loop_->post(Task(std::forward<Function>(f)));
    } else {
      loop_->dispatch(Task(std::forward<Function>(f)));
    }
  }

  friend bool operator==(const HostLoopExecutor& a, const HostLoopExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.never_blocks_ == b.never_blocks_;
  }
  friend bool operator!=(const HostLoopExecutor& a, const HostLoopExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  std::shared_ptr<HostLoop> loop_;
  bool never_blocks_;
};

static_assert(sizeof(HostLoopExecutor) <= 3 * sizeof(void*));

//! The host loop's executor that `executor` (an asio::any_io_executor) holds, or null. Asio's own
//! target<T>() casts without looking at the type.
template <class AnyExecutor>
const HostLoopExecutor* host_loop_target(const AnyExecutor& executor) noexcept {
  return executor.target_type() == typeid(HostLoopExecutor)
             ? executor.template target<HostLoopExecutor>()
             : nullptr;
}

}  // namespace vornek::runtime::detail
