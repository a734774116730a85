#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "async_support.hpp"

namespace blocking_test {

namespace {

using namespace vornek::runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::make_runtime;

Awaitable<bool> ran_on_worker(std::shared_ptr<Runtime> runtime) {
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

}  // namespace

}  // namespace blocking_test
