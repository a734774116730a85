#include "runtime/join_children.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <system_error>
#include <vector>

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::runtime {

namespace {

// What the children and the waiting caller share. Everything runs on the caller's executor, so
// nothing here needs a lock.
struct JoinState {
  explicit JoinState(std::size_t n) : cancels(n), finished(n, false), remaining(n) {}

  std::vector<asio::cancellation_signal> cancels;  //!< one per child, reaching its waits
  std::vector<bool> finished;
  std::size_t remaining;
  asio::steady_timer* waker = nullptr;  //!< the caller's timer while it waits
};

Awaitable<void> run_child(std::shared_ptr<JoinState> state, std::size_t index,
                          Awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::system_error& error) {
    // A cancelled child unwinds; nobody waits for it any more.
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  state->finished[index] = true;
  if (--state->remaining == 0 && state->waker) state->waker->cancel();
}

}  // namespace

Awaitable<void> join_children(std::size_t count,
                              std::function<Awaitable<void>(std::size_t)> child) {
  if (count == 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState>(count);
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor, run_child(state, i, child(i)),
                   asio::bind_cancellation_slot(state->cancels[i].slot(),
                                                [state](const std::exception_ptr&) {}));
  }

  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  state->waker = &timer;
  while (state->remaining > 0) {
    std::error_code woken;  // cancelled by the last child, or by the caller's cancellation
    std::exception_ptr escaped;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    } catch (...) {
      escaped = std::current_exception();  // the caller was cancelled before the wait began
    }
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (escaped || cancellation.cancelled() != asio::cancellation_type::none) {
      state->waker = nullptr;
      for (std::size_t i = 0; i < state->finished.size(); ++i) {
        if (!state->finished[i]) state->cancels[i].emit(asio::cancellation_type::terminal);
      }
      if (escaped) std::rethrow_exception(escaped);
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  state->waker = nullptr;
}

}  // namespace vornek::runtime
