#pragma once
// Timers and time-outs for tasks.
//
// Durations are std::chrono::nanoseconds; one that reaches past the clock's range waits until
// the end of it, and a negative one does not wait. Durations that come in as float seconds go
// through common::duration_from_secs_f64 first, which rejects what cannot be a duration.
//
// timeout() runs its body in a race against a timer without Asio's `||` operator: there, a
// branch that throws is reported as the other branch having won. Here a body's exception is
// rethrown as the body's, and a body that finished is never reported as timed out, even when the
// timer fired at the same moment (so a value it received is not lost).

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

namespace vornek::runtime {

//! Suspends the calling task for `duration`. Cancellable.
Awaitable<void> sleep(std::chrono::nanoseconds duration);
//! Suspends the calling task until `deadline`. Cancellable.
Awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

namespace detail {

//! Runs `body` against a timer of `limit`. True when the body finished (its exception, if it
//! threw, is rethrown here), false when the timer fired first and the body was cancelled.
Awaitable<bool> race_deadline(std::chrono::nanoseconds limit, Awaitable<void> body);

}  // namespace detail

//! Awaits `body` for at most `limit`: its value, or Error::timed_out after cancelling it.
//! Cancelling the calling task cancels both and throws operation_aborted, not a time-out.
template <class T>
Awaitable<std::expected<T, Error>> timeout(std::chrono::nanoseconds limit, Awaitable<T> body) {
  std::expected<T, Error> result = std::unexpected(Error::timed_out());
  if constexpr (std::is_void_v<T>) {
    if (co_await detail::race_deadline(limit, std::move(body))) result = {};
  } else {
    std::optional<T> value;
    if (co_await detail::race_deadline(limit, detail::store_value(std::move(body), &value))) {
      result.emplace(std::move(*value));
    }
  }
  co_return result;
}

}  // namespace vornek::runtime
