/*
 * Runs work that returns nothing on the runtime's blocking pool, then posts the awaiting
 * coroutine's handler back to its executor; without a runtime, or when the pool refuses the job,
 * the calling thread does the work.
 */
#include "runtime/blocking.hpp"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "runtime/runtime.hpp"

namespace vornek::runtime {

Awaitable<void> run_blocking(std::move_only_function<void()> work) {
  std::shared_ptr<Runtime> runtime = Runtime::current();
  if (!runtime) {
    work();
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&runtime, &work](auto handler) {
        // The handler resumes the task on its own executor; the guard keeps that executor's
        // loop from running out of work meanwhile.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        // Shared, like the work below, because the pool's closure and the fallback both need it: a
        // refused closure gives up only its references.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = std::make_shared<std::move_only_function<void()>>(std::move(work));
        auto finish = [shared, guard = std::move(guard)]() mutable {
          auto executor = guard.get_executor();
          asio::post(executor, std::move(*shared));
          // Let go only after the post, so the loop has the handler queued first.
          guard.reset();
        };
        if (!runtime->spawn_blocking([job, finish]() mutable {
              (*job)();
              finish();
            })) {
          (*job)();
          finish();
        }
      },
      asio::use_awaitable);
}

}  // namespace vornek::runtime
