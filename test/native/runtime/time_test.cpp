#include "runtime/time.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "async_support.hpp"
#include "runtime/channel.hpp"

namespace time_test {

using namespace std::chrono_literals;
using vornek::runtime::abandon_after;
using vornek::runtime::Awaitable;
using vornek::runtime::Error;
using vornek::runtime::JoinResult;
using vornek::runtime::sleep;
using vornek::runtime::spawn;
using vornek::runtime::timeout;
using vornek::runtime::unbounded_channel;
using vornek::runtime::UnboundedReceiver;
using vornek::runtime::UnboundedSender;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;

namespace {

Awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep(delay);
  co_return value;
}

// Finishes with a value although its wait was cancelled: the value must not be dropped.
Awaitable<int> finishes_despite_cancellation() {
  try {
    co_await sleep(1h);
  } catch (const std::system_error&) {
  }
  co_return 8;
}

Awaitable<int> throws_after(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  throw std::runtime_error("body failed");
}

// Runs timeout(limit, body) and reports what came out, with how long it took.
struct Outcome {
  JoinResult<std::expected<int, Error>> result;
  std::chrono::steady_clock::duration took;
};

Outcome run_timeout(vornek::runtime::Runtime& rt, std::chrono::milliseconds limit,
                    Awaitable<int> body) {
  const auto start = std::chrono::steady_clock::now();
  auto result = block_on(rt, timeout(limit, std::move(body)));
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

}  // namespace

TEST(Time, SleepWaitsAtLeastItsDuration) {
  auto rt = make_runtime();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on(*rt, sleep(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Beyond the clock's range it waits "forever" instead of overflowing into the past.
  auto forever = spawn(*rt, sleep(std::chrono::nanoseconds::max()));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(forever.is_finished());
  forever.abort();
  EXPECT_TRUE(finish(forever).error().is_cancelled());
}

TEST(Time, TimeoutReportsValueTimeOutOrTheBodysOwnFailure) {
  auto rt = make_runtime();
  {
    SCOPED_TRACE("finishes in time");
    auto out = run_timeout(*rt, 10s, value_after(0ms, 7));
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, 7);
  }
  {
    SCOPED_TRACE("too slow: a time-out value, promptly");
    auto out = run_timeout(*rt, 20ms, value_after(1h, 7));
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, (std::expected<int, Error>(std::unexpected(Error::timed_out()))));
    EXPECT_LT(out.took, 2s);
  }
  {
    SCOPED_TRACE("finishes with a value after the deadline cancelled it");
    auto out = run_timeout(*rt, 10ms, finishes_despite_cancellation());
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, 8);
  }
  {
    // The trap of Asio's `||`: a body that throws must not look like the timer having won.
    SCOPED_TRACE("body throws first");
    auto out = run_timeout(*rt, 10s, throws_after(0ms));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), Error::failed("body failed"));
    EXPECT_LT(out.took, 2s);
  }
  {
    SCOPED_TRACE("void body");
    auto result = block_on(*rt, timeout(10ms, sleep(1h)));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error().is_timed_out());
    EXPECT_TRUE(*block_on(*rt, timeout(10s, sleep(0ms))));
  }
}

TEST(Time, CancellingATaskInATimeoutIsCancellationNotATimeOut) {
  auto rt = make_runtime();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(*rt, [](std::shared_ptr<std::atomic<bool>> started) -> Awaitable<bool> {
    *started = true;
    auto result = co_await timeout(1h, value_after(1h, 1));
    co_return result.has_value();
  }(started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  std::this_thread::sleep_for(5ms);
  handle.abort();
  EXPECT_TRUE(finish(handle).error().is_cancelled());
}

namespace {

Awaitable<int> ready(int value) {
  co_return value;
}

// Sleeps an hour, deaf to cancellation; sets `ended` when its frame goes.
Awaitable<int> deaf_for_an_hour(std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(ended)};
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await sleep(1h);
  co_return 1;
}

Awaitable<int> hour_then_mark(std::shared_ptr<std::atomic<bool>> started,
                              std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(ended)};
  *started = true;
  co_await sleep(1h);
  co_return 1;
}

}  // namespace

// abandon_after: the deadline alone decides, and a body it gave up on is not waited for.
TEST(Time, AbandonAfterTakesOnlyWhatIsReadyByTheDeadline) {
  auto rt = make_runtime();
  const auto run = [&](std::chrono::milliseconds limit, Awaitable<int> body) {
    const auto start = std::chrono::steady_clock::now();
    auto result = block_on(*rt, abandon_after(limit, std::move(body)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    return result;
  };
  const std::expected<int, Error> timed_out = std::unexpected(Error::timed_out());
  EXPECT_EQ(run(0ms, ready(7)).value(), 7);  // ready at once: taken under a zero limit
  EXPECT_EQ(run(10s, value_after(1ms, 7)).value(), 7);
  EXPECT_EQ(run(10ms, value_after(1h, 7)).value(), timed_out);
  // A value after the cancellation is dropped, where timeout() keeps it.
  EXPECT_EQ(run(10ms, finishes_despite_cancellation()).value(), timed_out);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(run(10ms, deaf_for_an_hour(ended)).value(), timed_out);
  EXPECT_FALSE(*ended);
  EXPECT_EQ(run(10s, throws_after(0ms)).error(), Error::failed("body failed"));

  // Cancelling the caller cancels the body too.
  const auto started = std::make_shared<std::atomic<bool>>(false);
  const auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(*rt, abandon_after(1h, hour_then_mark(started, unwound)));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  handle.abort();
  EXPECT_TRUE(finish(handle).error().is_cancelled());
  EXPECT_TRUE(eventually([&] { return unwound->load(); }));
}

// Receiving under short time-outs races every wake-up against a timer: no value may be lost or
// taken twice, and order holds.
TEST(Time, TimedOutReceivesLoseNothing) {
  auto rt = make_runtime(2);
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kCount = 2000;
  auto producer = spawn(*rt, [](UnboundedSender<int> tx) -> Awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 7 == 0) co_await sleep(50us);
    }
  }(std::move(tx)));
  auto received = block_on(*rt, [](UnboundedReceiver<int> rx) -> Awaitable<std::vector<int>> {
    std::vector<int> values;
    for (;;) {
      auto next = co_await timeout(30us, rx.recv());
      if (!next) continue;  // timed out: try again
      if (!*next) break;    // closed and drained
      values.push_back(**next);
    }
    co_return values;
  }(std::move(rx)));
  ASSERT_TRUE(finish(producer));
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ((*received)[i], i);
}

}  // namespace time_test
