#include "runtime/time.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <system_error>

namespace vornek::runtime {

Awaitable<void> sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Awaitable<bool> race_deadline(std::chrono::nanoseconds limit, Awaitable<void> body) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  // The group completes once both have; whichever finishes first cancels the other. Cancelling
  // the calling task reaches both through the group.
  auto [order, body_failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(body), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!body_failure) co_return true;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 1 && !timer_error) co_return false;
  std::rethrow_exception(body_failure);
}

namespace {

// What race_abandoning and its body share. Both run on the caller's strand: no lock needed.
struct Abandonable {
  bool done = false;
  std::exception_ptr failure;
  asio::steady_timer* timer = nullptr;  // the caller's, while it waits
  asio::cancellation_signal cancel;     // reaches the body
};

Awaitable<void> run_abandonable(std::shared_ptr<Abandonable> race, Awaitable<void> body) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  race->failure = std::move(failure);
  race->done = true;
  if (race->timer) race->timer->cancel();  // wakes the caller
}

bool finished(const Abandonable& race) {
  if (race.failure) std::rethrow_exception(race.failure);
  return true;
}

}  // namespace

Awaitable<bool> race_abandoning(std::chrono::nanoseconds limit, Awaitable<void> body) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Abandonable>();
  // On the caller's strand the body is entered at once, so one that completes without
  // suspending is done before any timer is armed. The completion handler keeps the shared
  // state (and its signal) until the body has ended.
  asio::co_spawn(
      executor, run_abandonable(race, std::move(body)),
      asio::bind_cancellation_slot(race->cancel.slot(), [race](const std::exception_ptr&) {}));
  if (race->done) co_return finished(*race);

  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  race->timer = &timer;
  std::error_code ignored;  // fired, or cancelled by the body or by the caller's cancellation
  std::exception_ptr escaped;
  try {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  } catch (...) {
    escaped = std::current_exception();  // the caller was cancelled before the wait began
  }
  race->timer = nullptr;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = escaped || state.cancelled() != asio::cancellation_type::none;
  if (race->done && !cancelled) co_return finished(*race);
  // Abandoned: cancelled, and not waited for.
  if (!race->done) race->cancel.emit(asio::cancellation_type::terminal);
  if (escaped) std::rethrow_exception(escaped);
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace detail

}  // namespace vornek::runtime
