#pragma once
// Helpers for tests that run tasks on a runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vornek::runtime::testing {

inline std::shared_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  RuntimeOptions options;
  options.worker_threads = workers;
  auto created = Runtime::create(options);
  EXPECT_TRUE(created.has_value());
  return *created;
}

//! Polls `condition` until it holds or `limit` passed; generous by default, since a loaded
//! machine may be slow to schedule, and a fault shows as never rather than late.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

//! Blocks until the task ended and takes its result. A task that does not end within `limit`
//! fails the test (reported as Error::timed_out) instead of hanging it: a broken wake-up or
//! cancellation then shows as a failure. The task is left to the runtime's teardown. The result
//! arrives through the task's own end-of-task callback, so a test that awaits thousands of
//! operations waits for each only as long as it runs, not for a polling interval.
template <class T>
JoinResult<T> finish(const JoinHandle<T>& handle,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto delivered = std::make_shared<std::promise<JoinResult<T>>>();
  std::future<JoinResult<T>> result = delivered->get_future();
  handle.on_finished([delivered](JoinResult<T> r) { delivered->set_value(std::move(r)); });
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task " << handle.id() << " did not finish in time";
    return std::unexpected(Error::timed_out());
  }
  return result.get();
}

//! Runs `body` as a task and blocks until it ended, as finish() does.
template <class T>
JoinResult<T> block_on(Runtime& runtime, Awaitable<T> body,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return finish(spawn(runtime, std::move(body)), limit);
}

//! Runs `body` as a task and answers its value; a task that did not complete (cancelled,
//! failed or too slow) throws, so the test reports what happened instead of using no value.
template <class T>
T value_of(Runtime& runtime, Awaitable<T> body,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto result = block_on(runtime, std::move(body), limit);
  if (!result) throw std::runtime_error("operation did not complete: " + result.error().message());
  return std::move(*result);
}

}  // namespace vornek::runtime::testing
