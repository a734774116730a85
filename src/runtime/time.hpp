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
// timer fired at the same moment (so a value it received is not lost). It waits for a cancelled
// body to unwind, and takes what that body then finishes with.
//
// abandon_after() is for work whose result is worthless once its time is up: the deadline alone
// decides. A body still unfinished when the timer fires is cancelled and left to end on its own;
// nothing waits for it, and whatever it finishes with later is dropped.

#include <chrono>
#include <expected>
#include <memory>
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

//! Starts `body` as a coroutine of its own on the caller's executor (a strand) and waits for it
//! until `limit` has passed. True when it finished by then (its exception, if it threw, is
//! rethrown here); false when it had not, after cancelling it. The body must own what it uses.
Awaitable<bool> race_abandoning(std::chrono::nanoseconds limit, Awaitable<void> body);

template <class T, class Void = void>
Awaitable<Void> store_shared(Awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(body);
  out->emplace(std::move(value));
}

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

//! Awaits `body` until `limit` has passed: its value, or Error::timed_out. The body starts at
//! once, and one that is finished when the deadline is looked at is taken even if the deadline
//! has passed (with a zero limit, a body that completes without suspending succeeds). Otherwise
//! the body is cancelled and abandoned: this returns without waiting for it to unwind, and its
//! late value or exception is dropped. Cancelling the calling task cancels the body the same way
//! and throws operation_aborted. The body runs as a coroutine of its own, so it must own all it
//! uses (coroutine parameters by value); the calling task must run on a strand.
template <class T>
Awaitable<std::expected<T, Error>> abandon_after(std::chrono::nanoseconds limit,
                                                 Awaitable<T> body) {
  std::expected<T, Error> result = std::unexpected(Error::timed_out());
  if constexpr (std::is_void_v<T>) {
    auto racing = detail::race_abandoning(limit, std::move(body));
    if (co_await std::move(racing)) result = {};
  } else {
    // Shared with the body, which may outlive this frame.
    auto value = std::make_shared<std::optional<T>>();
    auto racing = detail::race_abandoning(limit, detail::store_shared(std::move(body), value));
    if (co_await std::move(racing)) result.emplace(std::move(**value));
  }
  co_return result;
}

}  // namespace vornek::runtime
