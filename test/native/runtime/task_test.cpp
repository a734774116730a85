/*
 * Checks how the end of a spawned task reaches whoever joins it: as a value, as a failure carrying
 * the exception's text, or as a cancellation. Small coroutine bodies each end in one particular
 * way and raise a shared flag once they run, so a test can wait for that flag before it aborts or
 * tears down. The tests then read the outcome through a blocking finish, a join from another
 * coroutine, or a callback. The last one destroys the runtime under parked tasks and checks that
 * their handles still get an answer and that what their frames owned is released.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include "async_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/time.hpp"

namespace task_test {

using namespace std::chrono_literals;
using vornek::runtime::AbortHandle;
using vornek::runtime::Awaitable;
using vornek::runtime::Error;
using vornek::runtime::JoinResult;
using vornek::runtime::sleep;
using vornek::runtime::spawn;
using vornek::runtime::unbounded_channel;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;

namespace {

using Started = std::shared_ptr<std::atomic<bool>>;

Awaitable<int> returns_value(Started started) {
  *started = true;
  co_return 42;
}

Awaitable<int> throws_runtime_error(Started started) {
  *started = true;
  throw std::runtime_error("boom");
  // Never reached, but a co_return in the body is what makes this function a coroutine. Without it
  // the throw would happen in the plain call that builds the awaitable, before any task exists to
  // record it.
  co_return 0;
}

Awaitable<int> throws_literal(Started started) {
  *started = true;
  throw "fixed text";
  co_return 0;
}

Awaitable<int> throws_string(Started started) {
  *started = true;
  throw std::string("owned text");
  co_return 0;
}

Awaitable<int> throws_int(Started started) {
  *started = true;
  // Neither a std::exception nor text, so there is no message to extract and the join reports
  // "unknown exception".
  throw 7;
  co_return 0;
}

// Looks like a cancellation, but nobody aborted the task: that is a failure.
Awaitable<int> throws_operation_aborted(Started started) {
  *started = true;
  throw std::system_error(asio::error::operation_aborted);
  co_return 0;
}

Awaitable<int> sleeps_long(Started started) {
  *started = true;
  co_await sleep(1h);
  co_return 1;
}

Awaitable<int> waits_on_channel(Started started) {
  // The sender stays in this frame, so the channel cannot close while the body waits; with nothing
  // sent either, only an abort ends the wait.
  auto [tx, rx] = unbounded_channel<int>();
  *started = true;
  auto value = co_await rx.recv();
  co_return value.value_or(-1);
}

// An abort surfaces inside the body as a std::system_error thrown from the await. Catching it lets
// the body run on to its co_return, and the join then yields 5 although abort was called.
Awaitable<int> swallows_cancellation(Started started) {
  *started = true;
  try {
    co_await sleep(1h);
  } catch (const std::system_error&) {
  }
  co_return 5;
}

// The abort is caught and replaced by another exception, so the join reports a failure with that
// text instead of a cancellation: how the body ends decides, not the request.
Awaitable<int> wraps_cancellation(Started started) {
  *started = true;
  try {
    co_await sleep(1h);
  } catch (const std::system_error&) {
    throw std::runtime_error("cleanup failed");
  }
  co_return 5;
}

}  // namespace

TEST(Task, JoinTellsCompletedFailedAndCancelledApart) {
  struct Case {
    const char* name;
    Awaitable<int> (*body)(Started);
    bool abort;
    JoinResult<int> expected;
  };
  const Case cases[] = {
      {"value", returns_value, false, 42},
      {"runtime_error", throws_runtime_error, false, std::unexpected(Error::failed("boom"))},
      {"string literal", throws_literal, false, std::unexpected(Error::failed("fixed text"))},
      {"std::string", throws_string, false, std::unexpected(Error::failed("owned text"))},
      {"int", throws_int, false, std::unexpected(Error::failed("unknown exception"))},
      {"operation_aborted unasked", throws_operation_aborted, false,
       std::unexpected(Error::failed(std::system_error(asio::error::operation_aborted).what()))},
      {"aborted in a timer", sleeps_long, true, std::unexpected(Error::cancelled())},
      {"aborted in a channel", waits_on_channel, true, std::unexpected(Error::cancelled())},
      {"aborted, swallowed", swallows_cancellation, true, 5},
      {"aborted, other error", wraps_cancellation, true,
       std::unexpected(Error::failed("cleanup failed"))},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(*rt, c.body(started));
    // The abort must find the body already running. An abort that came first would keep the body
    // from starting, and the two cases that catch the cancellation would report cancelled instead
    // of 5 or "cleanup failed".
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    if (c.abort) handle.abort();
    JoinResult<int> result = finish(handle);
    EXPECT_EQ(result, c.expected);
    // Only failures carry the original exception and a prefixed message: "boom" becomes "task
    // failed: boom". Cancelled results skip these checks.
    if (!result && result.error().is_failed()) {
      EXPECT_NE(result.error().exception(), nullptr);
      EXPECT_EQ(result.error().message(), "task failed: " + result.error().failure());
    }
  }
}

TEST(Task, AbortedBeforeItStartsTheBodyNeverRuns) {
  auto rt = make_runtime(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt->spawn([released] { released.wait(); });  // occupies the only worker
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(*rt, returns_value(ran));
  // The abort comes while the worker is still blocked, so it is certain to precede the body's
  // first step; releasing the worker first would make this a race.
  handle.abort();
  release.set_value();
  EXPECT_EQ(finish(handle), JoinResult<int>(std::unexpected(Error::cancelled())));
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(handle.is_finished());
}

TEST(Task, JoinFromAnotherTaskAndByCallback) {
  auto rt = make_runtime();
  // Awaited from a coroutine: a value, then a cancelled task.
  auto joined = block_on(*rt, [](vornek::runtime::Runtime* rt) -> Awaitable<int> {
    auto value = spawn(*rt, returns_value(std::make_shared<std::atomic<bool>>()));
    auto sleeper = spawn(*rt, sleeps_long(std::make_shared<std::atomic<bool>>()));
    // The sleeper may or may not have started by now; the join reports cancelled either way, so no
    // flag is awaited here.
    sleeper.abort();
    JoinResult<int> first = co_await value.join();
    JoinResult<int> second = co_await sleeper.join();
    // Both outcomes are packed into one number: 42 from the value plus 1000 for the cancellation
    // gives 1042. A failed first join would give 999, a second one that was not cancelled 42.
    co_return (first ? *first : -1) + (!second && second.error().is_cancelled() ? 1000 : 0);
  }(rt.get()));
  EXPECT_EQ(joined, 1042);

  // By callback, registered before and after the end.
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "registered after" : "registered before");
    auto [tx, rx] = unbounded_channel<int>();
    // The task cannot end until a message is sent, which lets the test choose whether the callback
    // is registered before or after the end.
    auto handle = spawn(*rt, [](vornek::runtime::UnboundedReceiver<int> rx) -> Awaitable<int> {
      auto value = co_await rx.recv();
      co_return *value;
    }(std::move(rx)));
    std::promise<JoinResult<int>> delivered;
    if (after) {
      ASSERT_TRUE(tx.send(9));
      ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
    }
    handle.on_finished([&](JoinResult<int> result) { delivered.set_value(std::move(result)); });
    if (!after) {
      ASSERT_TRUE(tx.send(9));
    }
    // Taking the future after the callback may already have run is fine, since the promise's
    // shared state keeps the result.
    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), 9);
  }
}

TEST(Task, CancellingAJoinerLeavesTheJoinedTaskRunning) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto target = spawn(*rt, [](vornek::runtime::UnboundedReceiver<int> rx) -> Awaitable<int> {
    co_return (co_await rx.recv()).value_or(-1);
  }(std::move(rx)));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto joiner =
      spawn(*rt, [](vornek::runtime::JoinHandle<int>* target, Started started) -> Awaitable<int> {
        *started = true;
        co_return (co_await target->join()).value_or(-1);
      }(&target, started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  // The flag is raised just before the join is awaited, so the abort may land slightly ahead of
  // that wait or during it; both end the joiner as cancelled. The target has been sent nothing
  // yet, so if it were finished below, the cancellation must have spread to it.
  joiner.abort();
  EXPECT_EQ(finish(joiner), JoinResult<int>(std::unexpected(Error::cancelled())));
  EXPECT_FALSE(target.is_finished());
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(finish(target), 3);
}

TEST(Task, AbortHandleAndIdsAreShared) {
  auto rt = make_runtime();
  auto handle = spawn(*rt, sleeps_long(std::make_shared<std::atomic<bool>>()));
  AbortHandle copy = handle.abort_handle();
  EXPECT_EQ(copy.id(), handle.id());
  EXPECT_NE(handle.id(), spawn(*rt, returns_value(std::make_shared<std::atomic<bool>>())).id());
  copy.abort();
  EXPECT_TRUE(finish(handle).error().is_cancelled());
  EXPECT_TRUE(copy.is_finished());
}

TEST(Task, TasksStillRunningWhenTheRuntimeGoesAwayReportCancelledAndAreReleased) {
  // Declared before the runtime, so the mutex is destroyed after it, also when an assertion
  // returns early; the task frames hold pointers to it.
  vornek::runtime::Mutex mutex;
  auto [tx, rx] = unbounded_channel<int>();
  auto rt = make_runtime();
  // Holds the mutex while parked on the channel.
  auto holder_started = std::make_shared<std::atomic<bool>>(false);
  auto holder = spawn(*rt,
                      [](vornek::runtime::Mutex* mutex, vornek::runtime::UnboundedReceiver<int> rx,
                         Started started) -> Awaitable<int> {
                        auto guard = co_await mutex->lock();
                        *started = true;
                        co_return (co_await rx.recv()).value_or(-1);
                      }(&mutex, std::move(rx), holder_started));
  ASSERT_TRUE(eventually([&] { return holder_started->load(); }));
  // Spawned only once the holder has the lock, so this task has to queue; that makes waiters()
  // reach 1 below.
  auto locker = spawn(*rt, [](vornek::runtime::Mutex* mutex) -> Awaitable<int> {
    auto guard = co_await mutex->lock();
    co_return 1;
  }(&mutex));
  auto sleeping_started = std::make_shared<std::atomic<bool>>(false);
  auto sleeping = spawn(*rt, sleeps_long(sleeping_started));
  ASSERT_TRUE(eventually([&] { return sleeping_started->load() && mutex.waiters() == 1; }));

  rt.reset();
  // No worker is left to finish these tasks, so the teardown itself must have settled each handle.
  for (auto* handle : {&holder, &locker, &sleeping}) {
    EXPECT_TRUE(finish(*handle).error().is_cancelled());
  }
  // The parked frames went with the context, and what they owned with them: the receiver and
  // the lock. The waiter for the lock was not handed it on the way out.
  EXPECT_EQ(tx.send(1).error(), Error::channel_closed());
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 0u);
}

}  // namespace task_test
