#include "runtime/task_group.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "async_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/time.hpp"

namespace task_group_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::Mutex;
using vornek::runtime::Runtime;
using vornek::runtime::sleep;
using vornek::runtime::TaskGroup;
using vornek::runtime::unbounded_channel;
using vornek::runtime::UnboundedReceiver;
using vornek::runtime::UnboundedSender;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

namespace {

using Token = std::shared_ptr<int>;  // held by a task's frame: expires when the frame is gone

}  // namespace

// The pattern of a run's event loop: start a task, wait for what it sends, go on. A task whose
// body has returned must have left the group by then, however long the spawner goes on.
TEST(TaskGroup, ATaskLeavesAsSoonAsItsBodyReturned) {
  for (std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    auto rt = make_runtime(workers);
    auto most = block_on(*rt, [](std::shared_ptr<Runtime> rt) -> Awaitable<std::size_t> {
      TaskGroup group(rt);
      auto [tx, rx] = unbounded_channel<int>();
      std::size_t most = 0;
      for (int i = 0; i < 500; ++i) {
        group.spawn([](UnboundedSender<int> tx, int i) -> Awaitable<void> {
          (void)tx.send(i);
          co_return;
        }(tx, i));
        auto receiving = rx.recv();
        auto got = co_await std::move(receiving);
        if (got != i) throw std::logic_error("out of order");
        most = std::max(most, group.size());
      }
      co_return most;
    }(rt));
    ASSERT_TRUE(most);
    // A task that sent may not have returned yet when its message is read (two workers).
    EXPECT_LE(*most, workers == 1 ? 0u : 2u);
  }
}

// Destroying the group interrupts every wait, unwinds every frame and releases what they held;
// a task that ends on its own meanwhile is simply gone.
TEST(TaskGroup, DestroyingTheGroupCancelsEveryWaitAndReleasesEverything) {
  Mutex held_lock;    // held by a task while it sleeps
  Mutex waited_lock;  // held by the test while a task waits for it
  auto [tx, rx] = unbounded_channel<int>();
  Token token = std::make_shared<int>(0);
  std::atomic<int> parked{0};
  std::atomic<int> finished{0};
  auto rt = make_runtime(2);
  auto test_holds = waited_lock.try_lock();
  ASSERT_TRUE(test_holds);

  auto group = std::make_unique<TaskGroup>(rt);
  group->spawn([](Mutex* lock, [[maybe_unused]] Token token, std::atomic<int>* parked,
                  std::atomic<int>* finished) -> Awaitable<void> {
    auto guard = co_await lock->lock();
    ++*parked;
    co_await sleep(1h);
    ++*finished;
  }(&held_lock, token, &parked, &finished));
  group->spawn(
      [](Mutex* lock, [[maybe_unused]] Token token, std::atomic<int>* finished) -> Awaitable<void> {
        auto guard = co_await lock->lock();
        ++*finished;
      }(&waited_lock, token, &finished));
  group->spawn([](UnboundedReceiver<int> rx, [[maybe_unused]] Token token,
                  std::atomic<int>* finished) -> Awaitable<void> {
    (void)co_await rx.recv();
    ++*finished;
  }(std::move(rx), token, &finished));
  group->spawn([](std::atomic<int>* finished) -> Awaitable<void> {
    ++*finished;
    co_return;
  }(&finished));

  ASSERT_TRUE(eventually([&] {
    return parked == 1 && waited_lock.waiters() == 1 && finished == 1 && group->size() == 3;
  }));
  group.reset();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }, 2s));
  EXPECT_FALSE(held_lock.is_locked());
  EXPECT_EQ(waited_lock.waiters(), 0u);
  EXPECT_EQ(tx.send(1).error(), vornek::runtime::Error::channel_closed());
  EXPECT_EQ(finished.load(), 1);
}

// With the only worker busy, a task spawned from outside has not started when the group is
// aborted: it never starts. After the runtime shut down, a spawned body is dropped unstarted.
TEST(TaskGroup, AbortedOrLateTasksNeverStart) {
  auto rt = make_runtime(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  rt->spawn([&busy, released] {
    busy = true;
    released.wait();
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));

  std::atomic<int> started{0};
  Token token = std::make_shared<int>(0);
  TaskGroup group(rt);
  group.spawn([](std::atomic<int>* started, [[maybe_unused]] Token token) -> Awaitable<void> {
    ++*started;
    co_return;
  }(&started, token));
  EXPECT_EQ(group.size(), 1u);
  group.abort_all();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1 && group.size() == 0; }));
  EXPECT_EQ(started.load(), 0);

  rt->shutdown_background();
  group.spawn([](std::atomic<int>* started, [[maybe_unused]] Token token) -> Awaitable<void> {
    ++*started;
    co_return;
  }(&started, token));
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(started.load(), 0);
}

}  // namespace task_group_test
