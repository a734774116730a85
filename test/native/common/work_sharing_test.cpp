// Work sharing: every item runs once, the call returns only when all have, a throw comes back to
// the caller, and calls made at once or from inside an item end (run under ThreadSanitizer too).

#include "common/work_sharing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornek::common {
namespace {

TEST(WorkSharing, EveryItemRunsOnceAndIsDoneWhenTheCallReturns) {
  for (std::size_t helpers : {0u, 1u, 3u, 64u}) {
    SCOPED_TRACE(helpers);
    std::vector<int> runs(1000, 0);  // plain ints: a race or a late item shows under TSan
    share_work(runs.size(), helpers, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;
  }
  share_work(0, 3, [](std::size_t) { FAIL() << "no item to run"; });
}

TEST(WorkSharing, HelpersTakeItemsBesideTheCallingThread) {
  if (work_sharing_helpers() == 0) GTEST_SKIP() << "one usable core: no helper";
  // Each item waits until a second thread has taken one, which only a helper can be.
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<bool> shared{false};
  share_work(8, 3, [&](std::size_t) {
    {
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
      if (threads.size() > 1) shared = true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!shared && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  EXPECT_GT(threads.size(), 1u);
}

TEST(WorkSharing, ZeroHelpersRunOnTheCallingThreadOnly) {
  const auto caller = std::this_thread::get_id();
  share_work(100, 0, [&](std::size_t) { ASSERT_EQ(std::this_thread::get_id(), caller); });
}

TEST(WorkSharing, AThrowComesBackAfterEveryRunningItemHasEnded) {
  std::atomic<int> running{0};
  std::atomic<int> after_return{0};
  std::atomic<bool> returned{false};
  try {
    share_work(200, 3, [&](std::size_t i) {
      ++running;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i == 5) {
        --running;
        throw std::runtime_error("item 5");
      }
      if (returned) ++after_return;
      --running;
    });
  } catch (const std::runtime_error& e) {
    returned = true;
    EXPECT_STREQ(e.what(), "item 5");
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(after_return.load(), 0);
}

TEST(WorkSharing, CallsAtOnceAndCallsFromInsideAnItemEnd) {
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        share_work(8, 3, [&](std::size_t) {
          // An item that shares a loop of its own, as a pool thread may.
          share_work(4, 3, [&](std::size_t) { total.fetch_add(1, std::memory_order_relaxed); });
        });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 6u * 50 * 8 * 4);
}

}  // namespace
}  // namespace vornek::common
