/*
 * Checks where run_blocking runs its work and how the outcome reaches the task awaiting it: as a
 * value, as an error carrying the exception's text, or as a cancellation. Small coroutines wrap
 * the calls so that block_on or spawn can drive them on a test runtime, and the tests read the
 * result those give back.
 */
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "async_support.hpp"

namespace blocking_test {

namespace {

using namespace vornek::runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::make_runtime;

Awaitable<bool> ran_on_worker(std::shared_ptr<Runtime> runtime) {
  // The question is asked inside the work, so the answer concerns the thread running the lambda,
  // not the one that resumes this coroutine.
  auto asking = run_blocking([runtime] { return runtime->on_worker_thread(); });
  bool on_worker = co_await std::move(asking);
  co_return on_worker;
}

TEST(RunBlocking, RunsTheWorkOffTheWorkerThreadsAndAnswersItsValue) {
  auto runtime = make_runtime();
  auto result = block_on(*runtime, ran_on_worker(runtime));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

Awaitable<int> throwing_work() {
  // The return type must be spelled out: a body that only throws would be deduced as void and
  // leave no int to await.
  auto failing = run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  int value = co_await std::move(failing);
  co_return value;
}

TEST(RunBlocking, AnExceptionOfTheWorkFailsTheAwaitingTask) {
  auto runtime = make_runtime();
  auto result = block_on(*runtime, throwing_work());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("disk on fire"), std::string::npos);
}

// The work goes on after the waiting task is aborted, but the task unwinds as cancelled: its
// cancellation is not one of the work's failures.
TEST(RunBlocking, AbortingTheAwaitingTaskOfRunBlockingOrCancelsIt) {
  auto runtime = make_runtime();
  // Shared ownership, because the work may still read the flags after the test body has returned.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto waiting = [](std::shared_ptr<std::atomic<bool>> started,
                    std::shared_ptr<std::atomic<bool>> release) -> Awaitable<std::string> {
    auto running = run_blocking_or(
        [started, release] {
          *started = true;
          while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return std::string("done");
        },
        [](std::string cause) { return "failed: " + cause; });
    std::string outcome = co_await std::move(running);
    co_return outcome;
  };
  auto task = spawn(*runtime, waiting(started, release));
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return started->load(); }));
  task.abort();
  // The work is still looping here, so the task ends without it. The release comes before the
  // assertions because a failing ASSERT returns at once and would leave the loop running.
  auto result = vornek::runtime::testing::finish(task);
  *release = true;
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
}

}  // namespace

}  // namespace blocking_test
