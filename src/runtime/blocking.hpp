#pragma once
// run_blocking: awaits work that blocks its thread (file I/O, a system call that may wait) by
// running it on the runtime's blocking pool, so that the worker threads stay free for tasks.
//
// The work runs on the pool of the runtime whose task awaits it (Runtime::current()); where
// there is none, or the runtime no longer takes work, it runs on the calling thread instead, so
// that the work is never lost. An exception the work throws is rethrown in the awaiting task.
//
// Cancelling the awaiting task abandons the wait, not the work: the work runs to its end on the
// pool and its result is dropped. Work must therefore own everything it touches (capture by
// value), never borrow from the awaiting coroutine's frame.
//
// The body is a template and compiles only where it is awaited (see asio_fwd.hpp).
//
// Await the result through a named awaitable, never with the closure written inside the co_await
// expression: g++ 12 releases a closure temporary of a co_await expression once too often (its
// captures were freed while still in use, measured):
//
//   auto reading = run_blocking([path] { return read_file(path); });
//   auto bytes = co_await std::move(reading);

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio_fwd.hpp"
#include "runtime/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace vornek::runtime {

namespace detail {

template <class R, class F>
Awaitable<R> run_blocking_job(std::shared_ptr<F> job) {
  using Outcome = std::variant<R, std::exception_ptr>;
  auto [sender, receiver] = oneshot<Outcome>();
  std::shared_ptr<Runtime> runtime = Runtime::current();
  const bool queued =
      runtime && runtime->spawn_blocking([job, sender = std::move(sender)]() mutable {
        try {
          sender.send(Outcome(std::in_place_index<0>, (*job)()));
        } catch (...) {
          sender.send(Outcome(std::in_place_index<1>, std::current_exception()));
        }
      });
  if (!queued) co_return (*job)();
  std::optional<Outcome> outcome = co_await receiver.recv();
  // The sender is dropped unsent only when the pool discards queued work at shutdown.
  if (!outcome) co_return (*job)();
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  co_return std::get<0>(std::move(*outcome));
}

}  // namespace detail

// Not a coroutine itself: the closure moves into shared ownership, which the pool's job and the
// awaiting coroutine both hold.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Awaitable<R> run_blocking(F work) {
  return detail::run_blocking_job<R>(std::make_shared<F>(std::move(work)));
}

//! run_blocking for work that answers its own failures as values: an exception the work throws
//! is given, described, to `failed`, which turns it into the result. The awaiting task's
//! cancellation still unwinds the awaiting task.
template <class F, class Failed, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Awaitable<R> run_blocking_or(F work, Failed failed) {
  std::optional<R> result;
  try {
    auto running = run_blocking(std::move(work));
    result.emplace(co_await std::move(running));
  } catch (const std::system_error& error) {
    if (is_cancellation(error)) throw;
    result.emplace(failed(std::string(error.what())));
  } catch (...) {
    result.emplace(failed(describe_exception(std::current_exception())));
  }
  co_return std::move(*result);
}

}  // namespace vornek::runtime
