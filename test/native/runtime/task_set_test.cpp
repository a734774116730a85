#include "runtime/task_set.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <atomic>
#include <set>
#include <stdexcept>

#include "async_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"

namespace task_set_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::Error;
using vornek::runtime::JoinResult;
using vornek::runtime::Mutex;
using vornek::runtime::MutexGuard;
using vornek::runtime::oneshot;
using vornek::runtime::OneshotReceiver;
using vornek::runtime::Semaphore;
using vornek::runtime::SemaphorePermit;
using vornek::runtime::sleep;
using vornek::runtime::TaskSet;
using vornek::runtime::unbounded_channel;
using vornek::runtime::UnboundedReceiver;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

namespace {

using Token = std::shared_ptr<int>;  // held by a task's frame: expires when the frame is gone

}  // namespace

// Each task holds something (a lock, permits, a receiver) and waits on a different primitive.
// Destroying the set must interrupt every wait, unwind every frame and release what they held.
TEST(TaskSet, DestroyingTheSetCancelsEveryWaitAndReleasesEverything) {
  Mutex held_lock;    // held by a task while it sleeps
  Mutex waited_lock;  // held by the test while a task waits for it
  Semaphore held_permits(2);
  Semaphore waited_permits(0);
  auto [tx, rx] = unbounded_channel<int>();
  auto [once_tx, once_rx] = oneshot<int>();
  Token token = std::make_shared<int>(0);
  std::atomic<int> parked{0};
  auto rt = make_runtime(2);
  auto test_holds = waited_lock.try_lock();
  ASSERT_TRUE(test_holds);

  auto set = std::make_unique<TaskSet<int>>(rt);
  set->spawn(
      [](Mutex* lock, [[maybe_unused]] Token token, std::atomic<int>* parked) -> Awaitable<int> {
        auto guard = co_await lock->lock();
        ++*parked;
        co_await sleep(1h);
        co_return 1;
      }(&held_lock, token, &parked));
  set->spawn([](Semaphore* permits, UnboundedReceiver<int> rx, [[maybe_unused]] Token token,
                std::atomic<int>* parked) -> Awaitable<int> {
    auto permit = co_await permits->acquire(2);
    ++*parked;
    co_return (co_await rx.recv()).value_or(-1);
  }(&held_permits, std::move(rx), token, &parked));
  set->spawn([](Mutex* lock, [[maybe_unused]] Token token) -> Awaitable<int> {
    auto guard = co_await lock->lock();
    co_return 3;
  }(&waited_lock, token));
  set->spawn([](Semaphore* permits, [[maybe_unused]] Token token) -> Awaitable<int> {
    auto permit = co_await permits->acquire(1);
    co_return 4;
  }(&waited_permits, token));
  set->spawn([](OneshotReceiver<int> rx, [[maybe_unused]] Token token) -> Awaitable<int> {
    co_return (co_await rx.recv()).value_or(-1);
  }(std::move(once_rx), token));
  EXPECT_EQ(set->size(), 5u);

  ASSERT_TRUE(eventually(
      [&] { return parked == 2 && waited_lock.waiters() == 1 && waited_permits.waiters() == 1; }));
  EXPECT_TRUE(held_lock.is_locked());
  EXPECT_EQ(held_permits.available_permits(), 0u);

  const auto start = std::chrono::steady_clock::now();
  set.reset();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  EXPECT_FALSE(held_lock.is_locked());
  EXPECT_EQ(held_permits.available_permits(), 2u);
  EXPECT_EQ(waited_lock.waiters(), 0u);
  EXPECT_EQ(waited_permits.waiters(), 0u);
  EXPECT_FALSE(once_tx.receiver_alive());
  EXPECT_EQ(tx.send(1).error(), Error::channel_closed());
  // Nothing was handed to the departed waiters.
  test_holds.reset();
  EXPECT_FALSE(waited_lock.is_locked());
  waited_permits.add_permits(1);
  EXPECT_EQ(waited_permits.available_permits(), 1u);
}

TEST(TaskSet, JoinNextYieldsResultsAsTasksFinish) {
  auto rt = make_runtime(2);
  TaskSet<int> set(rt);
  auto [tx, rx] = unbounded_channel<int>();
  set.spawn([](UnboundedReceiver<int> rx) -> Awaitable<int> {
    co_return (co_await rx.recv()).value_or(-1);
  }(std::move(rx)));
  set.spawn([]() -> Awaitable<int> { co_return 2; }());
  set.spawn([]() -> Awaitable<int> {
    throw std::runtime_error("third failed");
    co_return 3;
  }());
  auto sleeper = set.spawn([]() -> Awaitable<int> {
    co_await sleep(1h);
    co_return 4;
  }());

  auto results =
      block_on(*rt,
               [](TaskSet<int>* set, vornek::runtime::UnboundedSender<int> tx,
                  vornek::runtime::AbortHandle sleeper) -> Awaitable<std::vector<JoinResult<int>>> {
                 std::vector<JoinResult<int>> got;
                 for (int i = 0; i < 2; ++i) got.push_back(*co_await set->join_next());
                 tx.send(1);
                 got.push_back(*co_await set->join_next());
                 sleeper.abort();
                 got.push_back(*co_await set->join_next());
                 if (co_await set->join_next()) got.clear();  // the set is empty now
                 co_return got;
               }(&set, std::move(tx), sleeper));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 4u);
  // The first two finished on their own, in either order.
  std::set<std::string> first_two;
  for (int i = 0; i < 2; ++i) {
    const auto& r = (*results)[i];
    first_two.insert(r ? std::to_string(*r) : r.error().message());
  }
  EXPECT_EQ(first_two, (std::set<std::string>{"2", "task failed: third failed"}));
  EXPECT_EQ((*results)[2], 1);
  EXPECT_EQ((*results)[3], JoinResult<int>(std::unexpected(Error::cancelled())));
  EXPECT_TRUE(set.empty());
}

// The pattern of a run's event loop: spawn a task, wait for what it sends, reap the finished
// tasks without waiting, repeat. A task whose body has returned must be reapable by then;
// otherwise a long-running spawner keeps every task it ever started.
TEST(TaskSet, FinishedTasksCanBeReapedAsSoonAsTheirBodyReturned) {
  for (std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    auto rt = make_runtime(workers);
    auto most =
        block_on(*rt, [](std::shared_ptr<vornek::runtime::Runtime> rt) -> Awaitable<std::size_t> {
          TaskSet<void> set(rt);
          auto [tx, rx] = unbounded_channel<int>();
          std::size_t most = 0;
          for (int i = 0; i < 500; ++i) {
            set.spawn([](vornek::runtime::UnboundedSender<int> tx, int i) -> Awaitable<void> {
              (void)tx.send(i);
              co_return;
            }(tx, i));
            auto receiving = rx.recv();
            auto got = co_await std::move(receiving);
            if (got != i) throw std::logic_error("out of order");
            while (set.try_join_next()) {
            }
            most = std::max(most, set.size());
          }
          co_return most;
        }(rt));
    ASSERT_TRUE(most);
    // A task that sent may not have returned yet when its message is read (two workers).
    EXPECT_LE(*most, workers == 1 ? 0u : 2u);
  }
}

TEST(TaskSet, ShutdownWaitsForEveryTaskToEnd) {
  auto rt = make_runtime(2);
  auto set = std::make_shared<TaskSet<void>>(rt);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    // The frame's parameters go when the frame goes, whether or not the body ever ran.
    std::shared_ptr<void> on_exit(nullptr, [ended](void*) { ++*ended; });
    set->spawn([](std::shared_ptr<std::atomic<int>> started,
                  [[maybe_unused]] std::shared_ptr<void> on_exit) -> Awaitable<void> {
      ++*started;
      co_await sleep(1h);
    }(started, std::move(on_exit)));
  }
  ASSERT_TRUE(eventually([&] { return started->load() == 3; }));
  auto done = block_on(*rt, [](std::shared_ptr<TaskSet<void>> set) -> Awaitable<bool> {
    co_await set->shutdown();
    co_return set->empty();
  }(set));
  EXPECT_EQ(done, true);
  EXPECT_EQ(ended->load(), 3);
}

}  // namespace task_set_test
