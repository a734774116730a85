#include "runtime/host_loop.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "async_support.hpp"
#include "runtime/alarm.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace host_loop_test {

using namespace std::chrono_literals;
using vornek::runtime::Alarm;
using vornek::runtime::Awaitable;
using vornek::runtime::HostLoop;
using vornek::runtime::oneshot;
using vornek::runtime::OneshotReceiver;
using vornek::runtime::Runtime;
using vornek::runtime::sleep;
using vornek::runtime::spawn;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

namespace {

// A host thread's side of the loop: wake-ups are counted and waited for, as a JavaScript thread
// would wait for its event loop's next turn.
struct Host {
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;

  HostLoop::Wake wake() {
    return [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      woken.notify_all();
    };
  }

  // Drains on each wake-up until `done` holds (or a generous limit passes).
  template <class Done>
  bool run_until(HostLoop& loop, Done done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      {
        std::unique_lock lock(mutex);
        woken.wait_for(lock, 10ms);
      }
      loop.drain();
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
};

Awaitable<void> note_threads(std::thread::id* before, std::thread::id* after) {
  *before = std::this_thread::get_id();
  co_await sleep(5ms);
  *after = std::this_thread::get_id();
}

Awaitable<void> wait_then_mark(OneshotReceiver<int> rx, std::atomic<bool>* resumed) {
  auto receiving = rx.recv();
  (void)co_await std::move(receiving);
  resumed->store(true);
}

Awaitable<void> wait_holding(OneshotReceiver<int> rx,
                             [[maybe_unused]] std::shared_ptr<Runtime> kept) {
  auto receiving = rx.recv();
  (void)co_await std::move(receiving);
}

}  // namespace

TEST(HostLoopTest, TasksSpawnedOnTheHostRunThereAndTimersWakeIt) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(rt, host.wake());
  EXPECT_EQ(HostLoop::current(), loop.get());
  EXPECT_EQ(vornek::runtime::Runtime::current(), rt);

  std::thread::id before, after;
  auto task = spawn(*rt, note_threads(&before, &after));
  // Spawned outside the loop's run: nothing runs before the host drains.
  EXPECT_EQ(before, std::thread::id());
  ASSERT_TRUE(host.run_until(*loop, [&] { return task.is_finished(); }));
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
  EXPECT_GE(host.wakes, 2);  // the start, and the timer's completion from a worker
  loop->close();
}

TEST(HostLoopTest, TasksSpawnedOnTheWorkersFromTheHostRunOnAWorker) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(rt, host.wake());

  std::thread::id before, after;
  auto task = vornek::runtime::spawn_on_workers(*rt, note_threads(&before, &after));
  // Nothing of it needs the host: it ends without a drain.
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_NE(before, std::this_thread::get_id());
  EXPECT_NE(after, std::this_thread::get_id());
  EXPECT_NE(before, std::thread::id());
  EXPECT_EQ(host.wakes, 0);
  loop->close();
}

TEST(HostLoopTest, InsideAScopeDispatchRunsAtOnceAndPostsRunBeforeItEnds) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(rt, host.wake());
  std::vector<int> order;
  {
    HostLoop::Scope scope(*loop);
    EXPECT_TRUE(loop->running_here());
    loop->post([&] { order.push_back(2); });
    loop->dispatch([&] { order.push_back(1); });
    EXPECT_EQ(order, std::vector<int>{1});
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(host.wakes, 0);  // the host was running the loop: no wake-up was needed

  // Outside, a dispatch waits for the drain the wake-up asks for.
  loop->dispatch([&] { order.push_back(3); });
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(host.wakes, 1);
  loop->drain();
  EXPECT_EQ(order.back(), 3);
  loop->close();
}

TEST(HostLoopTest, AClosedLoopEndsItsTasksWithoutRunningThemOn) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(rt, host.wake());
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> resumed{false};
  auto task = spawn(*rt, wait_then_mark(std::move(rx), &resumed));
  loop->drain();  // the task starts and parks
  loop->close();
  EXPECT_EQ(HostLoop::current(), nullptr);
  tx.send(1);  // its resumption reaches the closed loop and is dropped
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto outcome = task.wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_FALSE(resumed.load());
  // Work posted later is dropped as well.
  bool ran = false;
  loop->post([&] { ran = true; });
  loop->drain();
  EXPECT_FALSE(ran);
}

// The resumption a closed loop drops takes the task's frame with it, and with it the frame's
// runtime when that was its last owner: the runtime ends inside the post that reached the loop,
// on the waking thread, and its end does not wait for that post to be over.
TEST(HostLoopTest, AResumptionDroppedByAClosedLoopMayEndTheRuntimeItsFrameHeld) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(rt, host.wake());
  auto [tx, rx] = oneshot<int>();
  auto task = spawn(*rt, wait_holding(std::move(rx), rt));
  loop->drain();  // the task starts and parks
  loop->close();
  std::weak_ptr<Runtime> ended = rt;
  rt.reset();  // the parked frame holds the last reference
  ASSERT_FALSE(ended.expired());
  auto sending = std::async(std::launch::async, [tx = std::move(tx)]() mutable { tx.send(1); });
  if (sending.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime's end waits for the post that ended it";
    std::abort();
  }
  EXPECT_TRUE(ended.expired());
  ASSERT_TRUE(task.is_finished());
  auto outcome = task.wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
}

TEST(HostLoopTest, AnAnswerDueSoonIsPolledForUntilItComes) {
  auto rt = make_runtime();
  Host host;
  int polls_asked = 0;
  auto loop = HostLoop::create(
      rt, host.wake(), [&] { ++polls_asked; }, 1h);
  EXPECT_FALSE(loop->polling_wanted());
  {
    HostLoop::DueSoon first = HostLoop::expect_soon();
    EXPECT_EQ(polls_asked, 1);
    EXPECT_TRUE(loop->polling_wanted());
    // The host polls while any is alive, and each asks (a poller stopped meanwhile restarts).
    HostLoop::DueSoon second = HostLoop::expect_soon();
    EXPECT_EQ(polls_asked, 2);
    first = std::move(second);
    EXPECT_TRUE(loop->polling_wanted());
  }
  EXPECT_FALSE(loop->polling_wanted());  // every answer came

  // Off the host thread there is nothing to poll.
  std::thread([&] { HostLoop::DueSoon elsewhere = HostLoop::expect_soon(); }).join();
  EXPECT_EQ(polls_asked, 2);
  // One that ends on another thread after the loop closed (a terminated worker's answer, dropped
  // by the writer) ends there harmlessly, also as the loop's last owner; none is made once closed.
  HostLoop::DueSoon kept = HostLoop::expect_soon();
  loop->close();
  EXPECT_FALSE(loop->polling_wanted());
  HostLoop::DueSoon after_close = HostLoop::expect_soon();
  EXPECT_EQ(polls_asked, 3);
  std::weak_ptr<HostLoop> watched = loop;
  loop.reset();
  std::thread([moved = std::move(kept)]() mutable { moved = {}; }).join();
  EXPECT_TRUE(watched.expired());

  // A loop made without a poller is never asked to poll.
  auto sleeper = HostLoop::create(rt, host.wake());
  HostLoop::DueSoon due = HostLoop::expect_soon();
  EXPECT_FALSE(sleeper->polling_wanted());
  sleeper->close();
}

TEST(HostLoopTest, AWaitThatTurnsOutLongIsSleptThroughAfterAll) {
  auto rt = make_runtime();
  Host host;
  auto loop = HostLoop::create(
      rt, host.wake(), [] {}, 1ms);
  HostLoop::DueSoon due = HostLoop::expect_soon();
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(loop->polling_wanted());
  loop->close();
}

TEST(AlarmTest, RingsOnceItsDeadlinePassedUnlessCancelledAndAnEarlierOneFirst) {
  auto rt = make_runtime();
  std::mutex mutex;
  std::vector<int> rung;
  auto ring = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      rung.push_back(n);
    };
  };
  const auto now = Alarm::Clock::now();
  Alarm late = Alarm::set(*rt, now + 200ms, ring(3));
  Alarm cancelled = Alarm::set(*rt, now + 20ms, ring(99));
  Alarm early = Alarm::set(*rt, now + 40ms, ring(1));  // earlier than what the timer waits for
  cancelled.cancel();
  Alarm middle = Alarm::set(*rt, now + 100ms, ring(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return rung.size() == 3;
  }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(rung, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(Alarm::Clock::now() - now, 200ms);
}

}  // namespace host_loop_test
