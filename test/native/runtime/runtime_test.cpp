#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/usable_cores.hpp"
#include "runtime/context_life.hpp"
#include "runtime/runtime_asio.hpp"

namespace runtime_test {

using namespace std::chrono_literals;
using vornek::runtime::Runtime;
using vornek::runtime::RuntimeOptions;

namespace {

std::shared_ptr<Runtime> make_runtime(std::size_t workers, std::size_t max_blocking = 512) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.max_blocking_threads = max_blocking;
  options.blocking_keep_alive = 200ms;
  auto created = Runtime::create(options);
  EXPECT_TRUE(created.has_value());
  return *created;
}

}  // namespace

TEST(Runtime, SpawnRunsTasksOnWorkerThreads) {
  auto rt = make_runtime(2);
  std::promise<std::pair<std::thread::id, Runtime*>> ran;
  auto future = ran.get_future();
  rt->spawn([&] { ran.set_value({std::this_thread::get_id(), Runtime::current().get()}); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto [thread, current] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(current, rt.get());  // a worker knows its runtime; other threads do not
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(rt->worker_count(), 2u);
}

TEST(Runtime, WorkerCountComesFromTheEnvironment) {
  setenv("VORNEK_WORKER_THREADS", "3", 1);
  EXPECT_EQ(RuntimeOptions::from_environment().worker_threads, 3u);
  setenv("VORNEK_WORKER_THREADS", "zero", 1);
  EXPECT_EQ(RuntimeOptions::from_environment().worker_threads,
            static_cast<std::size_t>(vornek::common::usable_cores()));
  unsetenv("VORNEK_WORKER_THREADS");
}

// Without the variable, one worker per core the affinity mask allows, not per core of the
// machine. The mask is narrowed on a thread of its own, so the test's other threads keep theirs.
TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
  unsetenv("VORNEK_WORKER_THREADS");
  std::size_t narrowed = 0;
  std::thread([&] {
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrowed = RuntimeOptions::from_environment().worker_threads;
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

TEST(Runtime, BlockingPoolIsBoundedAndQueuesTheRest) {
  auto rt = make_runtime(1, 2);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    rt->spawn_blocking([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(30ms);
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 500 && done.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 6);
  EXPECT_LE(peak.load(), 2);
}

TEST(Runtime, ShutdownDoesNotWaitAndDropsLaterTasks) {
  auto rt = make_runtime(1);
  std::promise<void> started;
  // Shared: the blocking thread outlives the test and reads the flag once more after it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  rt->spawn_blocking([&started, release] {
    started.set_value();
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  started.get_future().wait();
  auto before = std::chrono::steady_clock::now();
  rt->shutdown_background();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  std::atomic<bool> ran{false};
  rt->spawn([&] { ran = true; });
  rt->spawn_blocking([&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  *release = true;
}

// What stops with the runtime is stopped once, by the first shutdown (the destructor's too),
// and at once when it comes after the runtime stopped.
TEST(Runtime, ShutdownStopsWhatWasToStopWithItOnce) {
  struct Case {
    const char* name;
    bool by_destructor;
  };
  for (const Case c : {Case{"shut down", false}, Case{"destroyed", true}}) {
    SCOPED_TRACE(c.name);
    auto rt = make_runtime(1);
    auto stopped = std::make_shared<std::atomic<int>>(0);
    rt->on_shutdown([stopped] { ++*stopped; });
    rt->on_shutdown([stopped] { ++*stopped; });
    EXPECT_EQ(stopped->load(), 0);
    if (c.by_destructor) {
      rt.reset();
      EXPECT_EQ(stopped->load(), 2);
      continue;
    }
    rt->shutdown_background();
    rt->shutdown_background();
    EXPECT_EQ(stopped->load(), 2);
    rt->on_shutdown([stopped] { ++*stopped; });
    EXPECT_EQ(stopped->load(), 3);
  }
}

// A post let in while the runtime lived goes ahead outside its lock; the runtime's end waits for
// it to be over before it takes the context down, and lets none in afterwards.
TEST(Runtime, ItsEndWaitsForAPostLetInBeforeIt) {
  auto rt = make_runtime(2);
  auto life = vornek::runtime::detail::context_life(vornek::runtime::io_context(*rt));
  std::promise<void> let_in;
  std::atomic<bool> over{false};
  std::thread poster([&] {
    std::optional<vornek::runtime::detail::PostPass> pass;
    {
      std::lock_guard lock(life->mutex);
      pass.emplace(*life);
    }
    let_in.set_value();
    std::this_thread::sleep_for(50ms);  // the post, slow
    over = true;
    pass.reset();
  });
  let_in.get_future().wait();
  rt.reset();
  EXPECT_TRUE(over.load()) << "the runtime ended while a post was under way";
  poster.join();
  std::lock_guard lock(life->mutex);
  EXPECT_FALSE(life->alive);
}

}  // namespace runtime_test
